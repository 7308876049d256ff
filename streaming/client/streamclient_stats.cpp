// Frame records, the once-a-second frame statistics report, the video bandwidth measure,
// log forwarding and log upload.
#include "foundation/dbg.h"
#include "streaming/client/streamclient.h"
#include "streaming/client/streamclientlocks.h"
#include "streaming/common/streamchannel.h"
#include "streaming/common/streamclock.h"
#include "streaming/common/streamframe.h"

#include <cstdio>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// Video bandwidth

VideoBitrateStats::VideoBitrateStats()
	: m_Samples(this), m_unFrameID(0), m_unFirstSendTime(0), m_unLastRecvTime(0), m_nBytes(0), m_Sum{},
	  m_flVideoBitrate(0.0f)
{
}

// A frame's sample is added when the first packet with another frame id arrives, because only then
// are its last receive time and the gap to the next send known. The newest frame is therefore not
// yet part of the rate.
void VideoBitrateStats::RecordPacket(uint32 unSendTime, uint32 unRecvTime, uint16 unFrameID, int32 cubBytes)
{
	// A first send time of zero means that no frame has been started, so the very first packet
	// opens one even if its id equals the initial 0.
	if (unFrameID != m_unFrameID || m_unFirstSendTime == 0)
	{
		if (m_unFirstSendTime != 0 && m_nBytes != 0)
		{
			// From the frame's first send to its last receive, then on to the next frame's send.
			const int32 nBusy = GetStreamTimestampDelta(m_unFirstSendTime, m_unLastRecvTime);
			const int32 nIdle = GetStreamTimestampDelta(m_unLastRecvTime, unSendTime);
			// A next frame sent before this one was fully received gives a negative gap, and such
			// a frame adds no sample.
			if (nBusy > 0 && nIdle >= 0)
				m_Samples.AddSample(VideoBandwidthSample_t{nBusy, nIdle, uint32(m_nBytes)}, m_unLastRecvTime);
		}
		m_unFrameID = unFrameID;
		// Zero is kept for "no frame yet", so a real send time of 0 is stored as 1.
		m_unFirstSendTime = unSendTime ? unSendTime : 1;
		m_nBytes = 0;
	}
	m_nBytes += cubBytes;
	m_unLastRecvTime = unRecvTime;
}

void VideoBitrateStats::OnSampleAdded(const VideoBandwidthSample_t *pSample, int32 nCount)
{
	// The sum is kept up to date by adding here and subtracting in OnSampleRemoved, so the samples
	// need not be walked for each new rate.
	m_Sum += *pSample;
	// With fewer than ten samples the last stored rate stays as it is.
	if (nCount < 10)
		return;
	// Timestamp units become milliseconds, and bytes * 8000 / ms gives bits per second: 125000
	// bytes over 100 ms are 10000000 bit/s.
	const double flMS = (double(m_Sum.m_nBusy) + double(m_Sum.m_nIdle)) * 1000.0 / double(TIMESTAMP_ONE_SECOND);
	if (flMS > 0.0)
		m_flVideoBitrate.store(float(double(m_Sum.m_unBytes) * 8000.0 / flMS));
}

void VideoBitrateStats::OnSampleRemoved(const VideoBandwidthSample_t *pSample)
{
	m_Sum -= *pSample;
}

// ---------------------------------------------------------------------------------------------
// Frame records

CFastFrameStats *CStreamClient::GetFrameStats(EStreamingDataType eType, uint16 unFrameID)
{
	// The unsigned comparison also turns away negative values, which would otherwise index in
	// front of the array.
	if (uint32(eType) > uint32(k_EStreamingMicrophoneData))
		return nullptr;
	// Records form a ring indexed by frame id, so a newer frame takes over the slot of an older
	// one. The id comparison below keeps callers from writing into another frame's record.
	CFastFrameStats &record = m_FrameStats[eType].m_Frames[unFrameID % k_nFrameStatsRecords];
	return record.GetFrameID() == unFrameID ? &record : nullptr;
}

void CStreamClient::RecordFrameReceived(CStreamFrame *pFrame)
{
	const uint8 unChannel = pFrame->GetChannel();
	if (unChannel != m_nAudioChannel && unChannel != m_nVideoChannel)
		return;
	const EStreamingDataType eType = unChannel == m_nVideoChannel ? k_EStreamingVideoData : k_EStreamingAudioData;
	uint32 nFrameTimestamp = pFrame->GetFrameTimestamp();
	uint32 nSentTimestamp = pFrame->GetSendTimestamp();
	const uint32 nRecvTimestamp = pFrame->GetRecvTimestamp();
	uint32 nInputRecvTimestamp = pFrame->GetInputRecvTimestamp();
	// Later durations are differences of these times, so a send must not lie after its receive.
	// With a send of 1050, a frame time of 1020 and a receive of 1000, the shift is -50 modulo
	// 2^32: the frame time becomes 970 and the send 1000.
	if (StreamTimestampIsNewer(nSentTimestamp, nRecvTimestamp))
	{
		// The estimate of the host's clock runs ahead: move the host's times back into line.
		const uint32 unShift = nRecvTimestamp - nSentTimestamp;
		nFrameTimestamp += unShift;
		// Zero stands for no input time and has to stay zero.
		if (nInputRecvTimestamp != 0)
			nInputRecvTimestamp += unShift;
		nSentTimestamp = nRecvTimestamp;
	}
	AssertMsg(!StreamTimestampIsNewer(nFrameTimestamp, nSentTimestamp),
	          "!StreamTimestampIsNewer( nFrameTimestamp, nSentTimestamp )");
	const uint16 unFrameID = pFrame->GetFrameID();
	// This comes before the check for a known record, so later packets of a frame count towards
	// the bandwidth too.
	if (eType == k_EStreamingVideoData)
		m_VideoBitrateStats.RecordPacket(nSentTimestamp, nRecvTimestamp, unFrameID, int32(pFrame->GetFrameDataSize()));

	CFastFrameStats &record = m_FrameStats[eType].m_Frames[unFrameID % k_nFrameStatsRecords];
	// A reset record also reads frame id 0, so a started one is told apart by its receive
	// time; otherwise frame 0 would never get its own start.
	if (record.GetFrameID() == unFrameID && record.HasEvent(k_EStreamFrameEventRecv))
	{
		// Further data of a frame already started only moves its receive time; the start and send
		// times stay those of the first call.
		record.SetEventTimestamp(k_EStreamFrameEventRecv, nRecvTimestamp);
		return;
	}
	// The slot may still hold an older frame with the same remainder, whose events must not leak
	// into this one.
	record.Reset();
	record.SetFrameID(unFrameID);
	record.SetFrameSize(int32(pFrame->GetFrameDataSize()));
	record.SetEventTimestamp(k_EStreamFrameEventStart, nFrameTimestamp);
	record.SetEventTimestamp(k_EStreamFrameEventSend, nSentTimestamp);
	record.SetEventTimestamp(k_EStreamFrameEventRecv, nRecvTimestamp);
	FinishInputMark(pFrame->GetInputMark(), nInputRecvTimestamp, &record);
}

void CStreamClient::FinishInputMark(uint16 unInputMark, uint32 unInputRecvTime, CFastFrameStats *pRecord)
{
	// Mark 0 means no input. The signed 16-bit difference survives the wrap: with a last mark of
	// 2, mark 65534 gives -4 and is accepted, while mark 5 gives 3 and is refused as not yet
	// handed out.
	if (unInputMark == 0 || int16(uint16(unInputMark - m_nLastInputMark)) > 0)
		return;
	InputMark_t &entry = m_InputMarks[GetInputMarkIndex(unInputMark)];
	// The slot belongs to another mark by now, or an earlier frame has already used this one up.
	if (entry.m_unMark != unInputMark)
		return;
	pRecord->SetInputMark(unInputMark);
	pRecord->SetEventTimestamp(k_EStreamInputEventStart, entry.m_unInputTime);
	pRecord->SetEventTimestamp(k_EStreamInputEventSend, entry.m_unSendTime);
	pRecord->SetEventTimestamp(k_EStreamInputEventRecv, unInputRecvTime);
	// Clearing the entry ties the input to the first frame that carries its mark; later frames
	// with the same mark find no match.
	entry.m_unMark = 0;
}

void CStreamClient::RecordFrameEvent(EStreamingDataType eType, uint16 unFrameID, EStreamFrameEvent eEvent,
                                     uint32 unTimestamp)
{
	if (!m_pConnection.load())
		return;
	// A timestamp of 0 means now. An event for a frame whose slot was taken over or reset under
	// another id is dropped.
	if (CFastFrameStats *pRecord = GetFrameStats(eType, unFrameID))
		pRecord->SetEventTimestamp(eEvent, unTimestamp ? unTimestamp : GetStreamTimestamp());
}

void CStreamClient::RecordFrameComplete(EStreamingDataType eType, uint16 unFrameID, EStreamFrameResult eResult)
{
	if (!m_pConnection.load())
		return;
	if (eType == k_EStreamingVideoData && eResult != k_EStreamFrameResultDisplayed)
		Log("Marking frame %d complete with status %s\n", int(unFrameID), EStreamFrameResult_Name(eResult).c_str());
	CFastFrameStats *pRecord = GetFrameStats(eType, unFrameID);
	// The first result stands; a second completion of the same frame changes nothing.
	if (!pRecord || pRecord->IsComplete())
		return;
	ClientFrameStats_t &stats = m_FrameStats[eType];
	pRecord->SetEventTimestamp(k_EStreamFrameEventComplete, GetStreamTimestamp());
	// The previous frame's time goes into the record before this frame's own time replaces it
	// below. In the other order each record would name itself as its predecessor.
	if (stats.m_nLastFrameTimestamp != 0)
		pRecord->SetLastFrameTimestamp(stats.m_nLastFrameTimestamp);
	if (pRecord->HasEvent(k_EStreamFrameEventStart))
		stats.m_nLastFrameTimestamp = pRecord->GetFrameTimestamp();
	if (stats.m_nLastDisplayTimestamp != 0)
		pRecord->SetLastDisplayTimestamp(stats.m_nLastDisplayTimestamp);
	pRecord->SetFrameResult(eResult);
	if (eResult == k_EStreamFrameResultDisplayed)
	{
		// This id is the end point for SendFrameEvents, so frames are reported only up to the last
		// one displayed. Dropped frames do not move it.
		stats.m_nLastDisplayedFrameID = unFrameID;
		stats.m_nLastDisplayTimestamp = pRecord->GetCompleteTimestamp();
	}
}

// Walks the ids after the last reported one up to the last displayed one, sends either full
// records or accumulated values, and empties each record it reports.
void CStreamClient::SendFrameEvents(EStreamingDataType eType)
{
	if (uint32(eType) > uint32(k_EStreamingMicrophoneData))
		return;
	ClientFrameStats_t &stats = m_FrameStats[eType];
	CFrameStatsListMsg msg;
	CFrameStatsAccumulator accumulator;
	int nReported = 0;
	CStreamConnection *pConnection = m_pConnection.load();
	const int32 nRemoteOffset = pConnection ? pConnection->GetRemoteTimestampOffset() : 0;
	// The test is for inequality and the step is cut to 16 bits, so the walk passes from 65535 to
	// 0 without a special case.
	while (stats.m_nLastReportedFrameID != stats.m_nLastDisplayedFrameID)
	{
		const uint16 unFrameID = uint16(stats.m_nLastReportedFrameID + 1);
		CFastFrameStats &record = stats.m_Frames[unFrameID % k_nFrameStatsRecords];
		// Ids that were never received, or whose slot now holds another frame, are passed over but
		// still count as reported.
		if (record.GetFrameID() == unFrameID && record.HasEvent(k_EStreamFrameEventRecv))
		{
			// A later frame was already displayed, so one still open here came too late. Closing
			// it with this result leaves the loop's end point alone.
			if (!record.IsComplete())
				RecordFrameComplete(eType, unFrameID, k_EStreamFrameResultDroppedLate);
			if (m_bSendFullFrameStats.load())
				record.Save(msg.add_stats(), true, nRemoteOffset);
			else
				accumulator.AddFrameSample(record, CFrameStatsAccumulator::k_ESampleSourceClient);
			++nReported;
			// An emptied record has no receive event, so it cannot be reported twice.
			record.Reset();
		}
		stats.m_nLastReportedFrameID = unFrameID;
	}
	if (nReported == 0)
		return;
	// Added in both modes, so a report with full records still carries the network figures. The
	// factor 0.001 scales the rates down by a thousand.
	accumulator.AddNetworkSample(GetRTT(), GetIncomingBitrate() * 0.001f, GetOutgoingBitrate() * 0.001f,
	                             GetLinkBandwithEstimate() * 0.001f, GetPacketLossPercentage());
	accumulator.Calculate();
	for (int i = 0; i < k_nFrameAccumulatedStatCount; ++i)
	{
		const EFrameAccumulatedStat eStat = EFrameAccumulatedStat(i);
		// Statistics without samples are left out of the message, and so is a deviation of zero.
		if (accumulator.GetCount(eStat) < 1)
			continue;
		CFrameStatAccumulatedValue *pValue = msg.add_accumulated_stats();
		pValue->set_stat_type(eStat);
		pValue->set_count(accumulator.GetCount(eStat));
		pValue->set_average(accumulator.GetAverage(eStat));
		if (accumulator.GetStdDev(eStat) != 0.0f)
			pValue->set_stddev(accumulator.GetStdDev(eStat));
	}
	msg.set_data_type(eType);
	msg.set_latest_frame_id(stats.m_nLastReportedFrameID);
	SendStatsMessage(k_EStreamStatsFrameEvents, msg);
}

void CStreamClient::TriggerDebugDump(const CUtlBuffer *pScreenshot)
{
	// The pending frame reports go out first, so they precede the dump on the statistics channel.
	SendFrameEvents(k_EStreamingAudioData);
	SendFrameEvents(k_EStreamingVideoData);
	CDebugDumpMsg msg;
	if (pScreenshot)
		msg.set_screenshot(pScreenshot->Base(), size_t(pScreenshot->TellPut()));
	SendStatsMessage(k_EStreamStatsDebugDump, msg);
}

float CStreamClient::GetRTT() const
{
	// The pointer is loaded once, so the null check and the call use the same value; the getters
	// below do likewise and give 0 without a connection.
	CStreamConnection *pConnection = m_pConnection.load();
	return pConnection ? pConnection->GetRTT() : 0.0f;
}

float CStreamClient::GetIncomingBitrate() const
{
	CStreamConnection *pConnection = m_pConnection.load();
	return pConnection ? pConnection->GetIncomingBitrate() : 0.0f;
}

float CStreamClient::GetOutgoingBitrate() const
{
	CStreamConnection *pConnection = m_pConnection.load();
	return pConnection ? pConnection->GetOutgoingBitrate() : 0.0f;
}

float CStreamClient::GetPacketLossPercentage() const
{
	CStreamConnection *pConnection = m_pConnection.load();
	return pConnection ? pConnection->GetPacketLossPercentage() : 0.0f;
}

// ---------------------------------------------------------------------------------------------
// Logs

void CStreamClient::SendLogMessage(int nType, const char *pszMessage)
{
	if (!IsStreaming())
		return;
	CLogMsg *pMsg = new CLogMsg;
	pMsg->set_type(nType);
	pMsg->set_message(pszMessage ? pszMessage : "");
	// A successful push hands the message to the queue, and SendPendingLogMessages deletes it. A
	// refused one still belongs to this method.
	if (!m_LogMessages.PushItem(pMsg))
		delete pMsg;
}

void CStreamClient::SendPendingLogMessages()
{
	CLogMsg *pMsg = nullptr;
	while (m_LogMessages.PopItem(&pMsg))
	{
		SendStatsMessage(k_EStreamStatsLogMessage, *pMsg);
		delete pMsg;
	}
}

// ---------------------------------------------------------------------------------------------
// Log upload

namespace
{
// The statistics channel also carries the frame reports and log lines, which queue behind
// what the upload left unacknowledged: a small queue keeps them timely and still covers the
// shaped rate on a home network. A pass sends no more than that either.
constexpr int32 k_nLogUploadMaxOutstanding = 64;
// Up to 64 KiB of file data per pass; the begin and complete messages use up the same budget.
constexpr int32 k_nLogUploadChunksPerPass = 64;
constexpr size_t k_cubLogUploadChunk = 1024;
} // namespace

// State of one upload between passes. It goes from begin through the data chunks to complete, and
// may then wait for the acknowledgement before it is deleted.
struct CStreamClient::LogUpload_t
{
	ELogFileType m_eType = k_ELogFileSystemBoot;
	FILE *m_pFile = nullptr;
	CUtlString m_sPath;
	bool m_bRemoveWhenSent = false;
	bool m_bBegun = false;
	bool m_bCompleteSent = false;
	// The statistics channel's next reliable id after the complete message (-1: unknown):
	// the host has all of the file once every packet before it was acknowledged.
	int32 m_nAcknowledgedBefore = -1;
	// Read from the file and not yet taken by the transport.
	char m_rgchChunk[k_cubLogUploadChunk];
	// Nonzero while a chunk waits to be sent again, which keeps the next pass from reading past
	// it.
	size_t m_cubChunk = 0;
};

bool CStreamClient::UploadLog(ELogFileType eType, const char *pszPath, bool bRemoveWhenSent)
{
	if (!IsStreaming() || !pszPath)
		return false;
	// The "e" closes the descriptor on exec, so child processes don't inherit it.
	FILE *pFile = fopen(pszPath, "rbe");
	if (!pFile)
		return false;
	LogUpload_t *pUpload = new LogUpload_t;
	pUpload->m_eType = eType;
	pUpload->m_pFile = pFile;
	pUpload->m_sPath = pszPath;
	pUpload->m_bRemoveWhenSent = bRemoveWhenSent;
	m_vecLogUploads.AddToTail(pUpload);
	// Starts at once if the queue was empty; otherwise the oldest upload goes on first. The call
	// may finish and delete pUpload, so it must not be used afterwards. True means queued, not
	// delivered.
	ContinueLogUploads();
	return true;
}

bool CStreamClient::BLogUploadAcknowledged(const LogUpload_t &upload) const
{
	CStreamConnection *pConnection = m_pConnection.load();
	CStreamChannel *pChannel = pConnection ? pConnection->FindChannel(k_EStreamChannelStats) : nullptr;
	// Without a channel or a known id the answer is no, which keeps the file.
	return pChannel && upload.m_nAcknowledgedBefore >= 0 &&
	       pChannel->BReliableAcknowledgedBefore(uint16(upload.m_nAcknowledgedBefore));
}

bool CStreamClient::BLogUploadRoom() const
{
	CStreamConnection *pConnection = m_pConnection.load();
	CStreamChannel *pChannel = pConnection ? pConnection->FindChannel(k_EStreamChannelStats) : nullptr;
	// Without a channel there is no queue to wait for, so the send is tried and its result
	// decides.
	return !pChannel || pChannel->GetReliableOutgoingCount() < k_nLogUploadMaxOutstanding;
}

// Sends one message per turn until the budget, the channel's room or the file runs out. A
// 2500-byte file takes five: begin, chunks of 1024, 1024 and 452 bytes, then complete.
CStreamClient::ELogUploadStep CStreamClient::ContinueLogUpload(LogUpload_t &upload, int32 *pnBudget)
{
	while (*pnBudget > 0)
	{
		if (!BLogUploadRoom())
			return k_ELogUploadWait;
		CLogUploadMsg msg;
		msg.set_type(upload.m_eType);
		EStreamStatsMessage eMessage = k_EStreamStatsLogUploadBegin;
		if (upload.m_bBegun)
		{
			if (upload.m_cubChunk == 0)
			{
				// Zero bytes without a read error mean the end of the file, which selects the
				// complete message below.
				upload.m_cubChunk = fread(upload.m_rgchChunk, 1, sizeof(upload.m_rgchChunk), upload.m_pFile);
				if (upload.m_cubChunk == 0 && ferror(upload.m_pFile))
				{
					Warning("Couldn't read %s for its upload\n", upload.m_sPath.String());
					return k_ELogUploadFailed;
				}
			}
			eMessage = upload.m_cubChunk > 0 ? k_EStreamStatsLogUploadData : k_EStreamStatsLogUploadComplete;
			if (upload.m_cubChunk > 0)
				msg.set_data(upload.m_rgchChunk, upload.m_cubChunk);
		}
		const EStreamSendResult eResult =
		    SendStatsMessage(eMessage, msg, eMessage == k_EStreamStatsLogUploadComplete ? &upload.m_nAcknowledgedBefore : nullptr);
		// Refused for a full window: the same message goes again in a later pass.
		if (eResult == k_EStreamSendTooLarge)
			return k_ELogUploadWait;
		if (eResult != k_EStreamSendOK)
		{
			Warning("Upload of %s refused by the transport (%d)\n", upload.m_sPath.String(), int(eResult));
			return k_ELogUploadFailed;
		}
		// Only messages the transport took are charged to the budget.
		--*pnBudget;
		if (eMessage == k_EStreamStatsLogUploadComplete)
		{
			// Later passes see this flag and go straight to the acknowledgement check instead of
			// sending again.
			upload.m_bCompleteSent = true;
			fclose(upload.m_pFile);
			upload.m_pFile = nullptr;
			return k_ELogUploadDone;
		}
		if (eMessage == k_EStreamStatsLogUploadBegin)
			upload.m_bBegun = true;
		upload.m_cubChunk = 0;
	}
	return k_ELogUploadWait;
}

void CStreamClient::ContinueLogUploads()
{
	if (m_vecLogUploads.Count() == 0)
		return;
	if (!IsStreaming())
	{
		AbandonLogUploads();
		return;
	}
	// One file after the other, so the host sees each upload whole.
	int32 nBudget = k_nLogUploadChunksPerPass;
	// The budget is shared by all files of the pass. The head stays in place while it waits, even
	// for its acknowledgement, so the uploads behind it wait as well.
	while (m_vecLogUploads.Count() > 0)
	{
		LogUpload_t *pUpload = m_vecLogUploads[0];
		const ELogUploadStep eStep =
		    pUpload->m_bCompleteSent ? k_ELogUploadDone : ContinueLogUpload(*pUpload, &nBudget);
		if (eStep == k_ELogUploadWait)
			return;
		if (eStep == k_ELogUploadDone && pUpload->m_bRemoveWhenSent)
		{
			// The transport taking the complete message is not the host having it: the file
			// goes once everything up to that message was acknowledged. A stream that ends
			// before keeps it for the next.
			if (!BLogUploadAcknowledged(*pUpload))
				return;
			unlink(pUpload->m_sPath.String());
		}
		else if (eStep == k_ELogUploadFailed)
		{
			Warning("Upload of %s stopped; the file is kept\n", pUpload->m_sPath.String());
		}
		// A failed upload still has its file open; a completed one closed it and set the pointer
		// to null.
		if (pUpload->m_pFile)
			fclose(pUpload->m_pFile);
		delete pUpload;
		m_vecLogUploads.Remove(0);
	}
}

void CStreamClient::AbandonLogUploads()
{
	// Nothing is unlinked here, even for an upload whose complete message was sent but not yet
	// acknowledged.
	for (LogUpload_t *pUpload : m_vecLogUploads)
	{
		Log("Upload of %s stopped with the stream; the file is kept\n", pUpload->m_sPath.String());
		if (pUpload->m_pFile)
			fclose(pUpload->m_pFile);
		delete pUpload;
	}
	m_vecLogUploads.RemoveAll();
}
