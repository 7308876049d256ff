#pragma once
// H.264 for tests, made and checked by libraries apart from the code under test:
// CTestH264Encoder encodes a moving synthetic picture with libx264 (baseline, no
// B-frames, an IDR every 30 frames, headers repeated, fixed parameters so runs repeat);
// DecodeH264Dump decodes an Annex B byte stream with libavcodec and reports what came out.
#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> H264Bytes_t;

class CTestH264Encoder
{
public:
	CTestH264Encoder(int nWidth, int nHeight, int nFramesPerSecond = 60);
	~CTestH264Encoder();
	CTestH264Encoder(const CTestH264Encoder &) = delete;
	CTestH264Encoder &operator=(const CTestH264Encoder &) = delete;

	bool BValid() const { return m_pEncoder != nullptr; }
	// The next access unit as NAL units without start codes; bForceIDR makes it an IDR.
	bool BEncodeFrame(std::vector<H264Bytes_t> *pNALs, bool *pbIDR, bool bForceIDR = false);

private:
	void *m_pEncoder;
	void *m_pPicture;
	int m_nWidth;
	int m_nHeight;
	int64_t m_nFrame;
};

// NAL units with their emulation-prevention bytes taken out, and the Annex B form of an access unit.
H264Bytes_t RemoveEmulationPrevention(const H264Bytes_t &nal);
H264Bytes_t ToAnnexB(const std::vector<H264Bytes_t> &nals);

struct H264DecodeResult_t
{
	int m_nFrames = 0;
	int m_nWidth = 0;
	int m_nHeight = 0;
	int m_nErrors = 0;
};

// Decodes the bytes; NAL units whose header byte is 0xFF (the engine's end padding) are skipped.
H264DecodeResult_t DecodeH264AnnexB(const H264Bytes_t &stream);
H264DecodeResult_t DecodeH264Dump(const std::string &sPath);
