/*
 * Turns the player's session calls into lines of text in m_Record, so a test can compare what was
 * called, with which arguments and in which order. Times passed as unTime are left out of the
 * text, which keeps it equal from run to run. Payloads are not printed: the last HID message and
 * screenshot are kept aside under m_lock, and microphone data leaves only its size. Lookups such
 * as GetServer and GetVideoFrameStats are not recorded and answer from members the test fills in.
 */
#include "testing/fakeplayersession.h"

#include "common/korvamessages_hiddevices.pb.h"
#include "foundation/utlbuffer.h"

CRecordingPlayerSession::CRecordingPlayerSession()
{
	m_Caps.Clear();
	m_NegotiatedConfig.Clear();
}

void CRecordingPlayerSession::RecordAudioFrameComplete(uint16 unFrameID, EStreamFrameResult eResult)
{
	m_Record.Add("RecordAudioFrameComplete(%u, %d)", unFrameID, int(eResult));
}

void CRecordingPlayerSession::RecordVideoFrameComplete(uint16 unFrameID, EStreamFrameResult eResult)
{
	m_Record.Add("RecordVideoFrameComplete(%u, %d)", unFrameID, int(eResult));
}

void CRecordingPlayerSession::SendMouseMotion(uint32 unTime, float flX, float flY, int nDX, int nDY)
{
	(void)unTime;
	// Three fixed decimals make the text predictable: 0.5, 0.25, 3, -1 becomes
	// "SendMouseMotion(0.500, 0.250, 3, -1)".
	m_Record.Add("SendMouseMotion(%.3f, %.3f, %d, %d)", double(flX), double(flY), nDX, nDY);
}

void CRecordingPlayerSession::SendMouseWheel(uint32 unTime, EStreamMouseWheelDirection eDirection)
{
	(void)unTime;
	m_Record.Add("SendMouseWheel(%d)", int(eDirection));
}

void CRecordingPlayerSession::SendMouseDown(uint32 unTime, EStreamMouseButton eButton)
{
	(void)unTime;
	m_Record.Add("SendMouseDown(%d)", int(eButton));
}

void CRecordingPlayerSession::SendMouseUp(uint32 unTime, EStreamMouseButton eButton)
{
	(void)unTime;
	m_Record.Add("SendMouseUp(%d)", int(eButton));
}

void CRecordingPlayerSession::SendKeyDown(uint32 unTime, int nScancode)
{
	(void)unTime;
	m_Record.Add("SendKeyDown(%d)", nScancode);
}

void CRecordingPlayerSession::SendKeyUp(uint32 unTime, int nScancode)
{
	(void)unTime;
	m_Record.Add("SendKeyUp(%d)", nScancode);
}

void CRecordingPlayerSession::SendGamepadAttached(int nControllerID, uint8 unType, uint8 unSubtype)
{
	m_Record.Add("SendGamepadAttached(%d, %u, %u)", nControllerID, unType, unSubtype);
}

void CRecordingPlayerSession::SendGamepadEvent(uint32 unTime, int nControllerID, EStreamGamepadInputType eInput,
                                               float flValue)
{
	(void)unTime;
	m_Record.Add("SendGamepadEvent(%d, %d, %.3f)", nControllerID, int(eInput), double(flValue));
}

void CRecordingPlayerSession::SendGamepadDetached(int nControllerID)
{
	m_Record.Add("SendGamepadDetached(%d)", nControllerID);
}

void CRecordingPlayerSession::SendGetCursorImage(uint64 unCursorID)
{
	m_Record.Add("SendGetCursorImage(%llu)", (unsigned long long)unCursorID);
}

uint16 CRecordingPlayerSession::SendLatencyTest(uint32 unTime, uint8 c1, uint8 c2, uint8 c3, uint8 c4)
{
	(void)unTime;
	m_Record.Add("SendLatencyTest(%u, %u, %u, %u)", c1, c2, c3, c4);
	// The answer is whatever mark the test stored beforehand; the four colour arguments do not
	// affect it.
	return m_unLatencyTestMark;
}

void CRecordingPlayerSession::SendQuitRequest()
{
	m_Record.Add("SendQuitRequest()");
}

void CRecordingPlayerSession::SendKalimoRequest()
{
	m_Record.Add("SendKalimoRequest()");
}

void CRecordingPlayerSession::SendKalimoShareDevice(const char *pszDeviceAddress)
{
	m_Record.Add("SendKalimoShareDevice(%s)", pszDeviceAddress ? pszDeviceAddress : "(null)");
}

void CRecordingPlayerSession::SendRemoteHIDMessage(const CHIDMessageFromRemote &message)
{
	{
		// The bytes are stored before the call is recorded, so a test that sees the line in the
		// record can already read them. The lock ends before m_Record.Add, which means m_lock is
		// not held while the record takes its own. Partial serialization is used because it also
		// accepts a message whose required fields are unset.
		std::lock_guard<std::mutex> lock(m_lock);
		m_sLastRemoteHID = message.SerializePartialAsString();
	}
	m_Record.Add("SendRemoteHIDMessage(%zu)", message.ByteSizeLong());
}

void CRecordingPlayerSession::TriggerDebugDump(const CUtlBuffer *pScreenshot)
{
	// A null screenshot and an empty one both record as TriggerDebugDump(0), and both leave
	// LastScreenshot empty because the previous bytes are cleared first.
	const int32 cub = pScreenshot ? pScreenshot->TellPut() : 0;
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_LastScreenshot.clear();
		if (cub > 0)
		{
			const uint8 *pub = static_cast<const uint8 *>(pScreenshot->Base());
			m_LastScreenshot.assign(pub, pub + cub);
		}
	}
	m_Record.Add("TriggerDebugDump(%d)", cub);
}

bool CRecordingPlayerSession::UploadLog(ELogFileType eType, const char *pszPath, bool bRemoveWhenSent)
{
	m_Record.Add("UploadLog(%d, %s, %d)", int(eType), pszPath ? pszPath : "(null)", int(bRemoveWhenSent));
	return true;
}

void CRecordingPlayerSession::Disconnect()
{
	m_Record.Add("Disconnect()");
}

void CRecordingPlayerSession::Pause()
{
	m_Record.Add("Pause()");
}

void CRecordingPlayerSession::Resume()
{
	m_Record.Add("Resume()");
}

void CRecordingPlayerSession::SetSendFullFrameStats(bool bFull)
{
	m_Record.Add("SetSendFullFrameStats(%d)", bFull ? 1 : 0);
}

void CRecordingPlayerSession::ResetVideoDecoder()
{
	m_Record.Add("ResetVideoDecoder()");
}

void CRecordingPlayerSession::RecordVideoFrameEvent(uint16 unFrameID, EStreamFrameEvent eEvent, uint32 unTimestamp)
{
	m_Record.Add("RecordVideoFrameEvent(%u, %d, %u)", unFrameID, int(eEvent), unTimestamp);
}

CFastFrameStats *CRecordingPlayerSession::GetVideoFrameStats(uint16 unFrameID)
{
	// Uses find rather than operator[], so asking for an unknown id does not create a record. The
	// pointer leads into the map itself: the player's changes are visible to the test, and it
	// stays valid until that entry is erased.
	auto it = m_mapVideoFrameStats.find(unFrameID);
	return it == m_mapVideoFrameStats.end() ? nullptr : &it->second;
}

void CRecordingPlayerSession::StartMicrophoneStream(EStreamAudioCodec eCodec, int nFrequency, int nChannels,
                                                    const CUtlBuffer *pCodecData)
{
	// The last number is the codec data size, with -1 for no buffer, so a null pointer can be told
	// from an empty buffer, which gives 0.
	m_Record.Add("StartMicrophoneStream(%d, %d, %d, %d)", int(eCodec), nFrequency, nChannels,
	             pCodecData ? int(pCodecData->TellPut()) : -1);
}

void CRecordingPlayerSession::SendMicrophoneData(const void *pubData, uint32 cubData)
{
	(void)pubData;
	m_Record.Add("SendMicrophoneData(%u)", cubData);
}

void CRecordingPlayerSession::StopMicrophoneStream()
{
	m_Record.Add("StopMicrophoneStream()");
}

bool CRecordingPlayerSession::GetServer(netadr_t *pAdr, int iServer)
{
	// With two servers, indexes 0 and 1 succeed while -1 and 2 return false and leave pAdr
	// untouched. A null pAdr only asks whether the index exists.
	if (iServer < 0 || size_t(iServer) >= m_vecServers.size())
		return false;
	if (pAdr)
		*pAdr = m_vecServers[size_t(iServer)];
	return true;
}

std::string CRecordingPlayerSession::LastRemoteHIDMessage() const
{
	// The copy is made while the lock is held, so a call from another thread cannot change the
	// string halfway through.
	std::lock_guard<std::mutex> lock(m_lock);
	return m_sLastRemoteHID;
}

std::vector<uint8_t> CRecordingPlayerSession::LastScreenshot() const
{
	std::lock_guard<std::mutex> lock(m_lock);
	return m_LastScreenshot;
}
