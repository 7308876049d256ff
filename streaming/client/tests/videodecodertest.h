/*
 * Lets a test push hand-built packets into a video decoder and check what comes out at both ends.
 * FeedVideoPacket writes the header and payload into a stream frame and passes it to the decoder,
 * which reports results and requests to the session and pictures to the player. Both only record,
 * so a test reads their public members afterwards. The player owes one Release for each frame it
 * holds and pays it on a flush or at destruction, so a back-end that has to see its frames return
 * needs a flush first.
 */
#pragma once
// Helpers of the video decoder tests: a session that records what the decoders
// report and ask for, a player that keeps the frames it is given, and video
// packets built byte by byte.
#include "streaming/client/streamdecodervideo.h"
#include "streaming/client/streamplayer.h"
#include "streaming/common/streamframe.h"
#include "streaming/common/framestats.h"
#include "testing/fakeplayer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

class CRecordingVideoSession : public IVideoDecoderSession
{
public:
	void RecordVideoFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) override
	{
		m_vecComplete.emplace_back(unFrameID, eResult);
	}
	void RecordVideoFrameEvent(uint16 unFrameID, EStreamFrameEvent eEvent, uint32) override
	{
		m_vecEvents.emplace_back(unFrameID, eEvent);
	}
	// Null for a frame without an entry, so decoders run without statistics unless a test fills
	// m_mapStats. The pointer stays valid when more entries are added, as std::map does not move
	// its elements.
	CFastFrameStats *GetVideoFrameStats(uint16 unFrameID) override
	{
		auto it = m_mapStats.find(unFrameID);
		return it == m_mapStats.end() ? nullptr : &it->second;
	}
	void SendVideoDataLost() override { ++m_nDataLost; }
	const CUtlBuffer &GetAuthToken() override { return m_bufToken; }
	void SendVideoDecoderInfo(const char *pszInfo, int nThreads) override
	{
		m_vecDecoderInfo.push_back(std::string(pszInfo) + "/" + std::to_string(nThreads));
	}
	void ResetVideoDecoder() override { ++m_nResets; }

	// Keeps the order of reporting and any duplicates, so comparing with an exact list also
	// catches a frame completed twice.
	std::vector<uint16> CompletedWith(EStreamFrameResult eResult) const
	{
		std::vector<uint16> out;
		for (auto [unID, e] : m_vecComplete)
			if (e == eResult)
				out.push_back(unID);
		return out;
	}

	std::vector<std::pair<uint16, EStreamFrameResult>> m_vecComplete;
	std::vector<std::pair<uint16, EStreamFrameEvent>> m_vecEvents;
	std::map<uint16, CFastFrameStats> m_mapStats;
	std::vector<std::string> m_vecDecoderInfo;
	CUtlBuffer m_bufToken;
	int m_nDataLost = 0;
	int m_nResets = 0;
};

// Keeps the frames it is given until it flushes (or ends).
class CVideoTestPlayer : public CRecordingStreamPlayer
{
public:
	CVideoTestPlayer() : CRecordingStreamPlayer(nullptr) {}
	// A virtual call in a destructor runs this class's own version, which is the one that releases
	// the frames.
	~CVideoTestPlayer() override { FlushVideoStream(); }

	void SetVideoFormat(EVideoFormat eFormat, uint32 unWidth, uint32 unHeight) override
	{
		// Names IStreamPlayer directly, bypassing whatever CRecordingStreamPlayer does with the
		// format.
		IStreamPlayer::SetVideoFormat(eFormat, unWidth, unHeight);
		m_vecFormats.push_back(std::to_string(int(eFormat)) + ":" + std::to_string(unWidth) + "x" +
		                       std::to_string(unHeight));
	}
	void PutVideoFrame(IVideoFrame *pFrame) override { m_vecFrames.push_back(pFrame); }
	void FlushVideoStream() override
	{
		for (IVideoFrame *pFrame : m_vecFrames)
			pFrame->Release();
		m_vecFrames.clear();
		// Counts every flush, even one that finds no frames.
		++m_nFlushes;
	}

	std::vector<std::string> m_vecFormats;
	std::vector<IVideoFrame *> m_vecFrames;
	int m_nFlushes = 0;
};

struct VideoPacket_t
{
	uint16 m_unSequence;
	uint8 m_unFlags;
	uint16 m_unGroupStart;
	uint16 m_unPacketIndex;
	std::vector<uint8> m_Payload;
};

// A data frame of the video channel holding the 7-byte header and the payload.
inline void MakeVideoFrame(CStreamFrame &frame, uint16 unFrameID, uint32 unTimestamp, const VideoPacket_t &packet)
{
	// ASSERT_TRUE below returns from the function on failure, so this helper has to return void.
	frame.SetMessage(3, k_EStreamDataPacket);
	frame.SetFrame(unFrameID, unTimestamp);
	ASSERT_TRUE(frame.Resize(uint32(7 + packet.m_Payload.size())));
	uint8 *p = frame.GetFrameData();
	// The 16-bit fields are written low byte first whatever the host's byte order: sequence 0x1234
	// gives 0x34, 0x12.
	p[0] = uint8(packet.m_unSequence);
	p[1] = uint8(packet.m_unSequence >> 8);
	p[2] = packet.m_unFlags;
	p[3] = uint8(packet.m_unGroupStart);
	p[4] = uint8(packet.m_unGroupStart >> 8);
	p[5] = uint8(packet.m_unPacketIndex);
	p[6] = uint8(packet.m_unPacketIndex >> 8);
	// An empty payload is a valid packet of 7 bytes; the check avoids passing memcpy a possibly
	// null source.
	if (!packet.m_Payload.empty())
		memcpy(p + 7, packet.m_Payload.data(), packet.m_Payload.size());
}

inline void FeedVideoPacket(IStreamDecoder &decoder, uint16 unFrameID, uint32 unTimestamp,
                            const VideoPacket_t &packet)
{
	// The frame lives only for this call, so a new one is built for each packet.
	CStreamFrame frame;
	MakeVideoFrame(frame, unFrameID, unTimestamp, packet);
	decoder.DecodeFrame(frame);
}
