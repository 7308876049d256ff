/*
 * Turns decoder calls into lines of text that a test can compare. The factory holds one log, and
 * the decoders it creates write to it under the name "audio" or "video", so the calls of both
 * streams stand in one common order. A mutex guards the lines, which allows decoding and checking
 * on different threads. The factory must outlive its decoders, because even their destructors
 * write to its log.
 */
#pragma once
// A decoder for session tests: it records what the session asks of it, and a factory that
// hands it out in place of the product's decoders.
#include "streaming/client/streamclient.h"
#include "streaming/client/streamdecoder.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CDecoderLog
{
public:
	void Add(const std::string &s)
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_vec.push_back(s);
	}
	// Returns a copy, so the caller can walk it without the lock while decoders go on writing.
	std::vector<std::string> Lines() const
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_vec;
	}
	// Matches whole lines only. It must not take m_lock itself: Lines() does, and a std::mutex
	// cannot be locked twice by one thread.
	int Count(const std::string &s) const
	{
		int n = 0;
		for (const std::string &line : Lines())
			n += line == s;
		return n;
	}
	void Clear()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_vec.clear();
	}

private:
	mutable std::mutex m_lock;
	std::vector<std::string> m_vec;
};

class CRecordingDecoder : public IStreamDecoder
{
public:
	CRecordingDecoder(CStreamClient *pClient, IStreamPlayer *pPlayer, const std::string &sName, CDecoderLog *pLog)
	    : IStreamDecoder(pClient, pPlayer), m_sName(sName), m_pLog(pLog)
	{
	}
	~CRecordingDecoder() override { m_pLog->Add(m_sName + " deleted"); }
	const char *GetName() override { return "CRecordingDecoder"; }
	void SetTargetFramerate(uint32 unNumerator, uint32 unDenominator) override
	{
		m_pLog->Add(m_sName + " framerate " + std::to_string(unNumerator) + "/" + std::to_string(unDenominator));
	}
	void SetTargetBitrate(int32 nBitrate) override { m_pLog->Add(m_sName + " bitrate " + std::to_string(nBitrate)); }
	void StartDecoding(CUtlBuffer &buf) override
	{
		// Logs only how many bytes were put into the buffer, not their content.
		m_pLog->Add(m_sName + " start " + std::to_string(buf.TellPut()));
	}
	void DecodeFrame(CStreamFrame &frame) override
	{
		m_pLog->Add(m_sName + " frame " + std::to_string(frame.GetFrameID()) + " bytes " +
		            std::to_string(frame.GetFrameDataSize()));
	}
	void StopDecoding() override { m_pLog->Add(m_sName + " stop"); }

private:
	std::string m_sName;
	CDecoderLog *m_pLog;
};

class CRecordingDecoderFactory : public IStreamDecoderFactory
{
public:
	IStreamDecoder *CreateAudioDecoder(CStreamClient *pClient, IStreamPlayer *pPlayer, EStreamAudioCodec eCodec,
	                                   int nSampleRate, int nChannels) override
	{
		m_Log.Add("create audio " + std::to_string(int(eCodec)) + " " + std::to_string(nSampleRate) + " " +
		          std::to_string(nChannels));
		// The factory keeps no pointer; deleting the decoder is left to the receiver and shows up
		// as "audio deleted".
		return new CRecordingDecoder(pClient, pPlayer, "audio", &m_Log);
	}
	IStreamDecoder *CreateVideoDecoder(CStreamClient *pClient, IStreamPlayer *pPlayer, EStreamVideoCodec eCodec) override
	{
		m_Log.Add("create video " + std::to_string(int(eCodec)));
		return new CRecordingDecoder(pClient, pPlayer, "video", &m_Log);
	}

	CDecoderLog m_Log;
};
