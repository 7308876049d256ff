/*
 * Produces H.264 test streams with x264 and decodes byte streams with libavcodec to count frames
 * and errors. The encoder draws a picture computed from its frame counter and returns bare NAL
 * units; ToAnnexB puts start codes back to form a stream the decoding side accepts. Decoding drops
 * the 0xFF units, then alternates parser, decoder and frame drain until the input and the delayed
 * frames are used up.
 */
#include "testing/h264media.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

CTestH264Encoder::CTestH264Encoder(int nWidth, int nHeight, int nFramesPerSecond)
	: m_pEncoder(nullptr), m_pPicture(nullptr), m_nWidth(nWidth), m_nHeight(nHeight), m_nFrame(0)
{
	x264_param_t param;
	// The preset fills the whole structure, so it has to come before the individual settings,
	// which would otherwise be overwritten.
	if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0)
		return;
	param.i_width = nWidth;
	param.i_height = nHeight;
	param.i_csp = X264_CSP_I420;
	param.i_fps_num = uint32_t(nFramesPerSecond);
	param.i_fps_den = 1;
	param.i_keyint_max = 30;
	param.i_keyint_min = 30;
	// With scene-cut detection off, the picture content cannot bring in extra keyframes, so the
	// interval and bForceIDR alone decide where they fall.
	param.i_scenecut_threshold = 0;
	param.i_bframe = 0;
	param.b_repeat_headers = 1;
	param.b_annexb = 1;
	param.i_threads = 1;
	param.b_sliced_threads = 0;
	param.b_deterministic = 1;
	param.i_log_level = X264_LOG_NONE;
	param.rc.i_rc_method = X264_RC_CQP;
	param.rc.i_qp_constant = 26;
	if (x264_param_apply_profile(&param, "baseline") < 0)
		return;
	x264_t *pEncoder = x264_encoder_open(&param);
	if (!pEncoder)
		return;
	auto *pPicture = new x264_picture_t;
	if (x264_picture_alloc(pPicture, X264_CSP_I420, nWidth, nHeight) < 0)
	{
		delete pPicture;
		x264_encoder_close(pEncoder);
		return;
	}
	// The members are set only once both objects exist. After any earlier return they stay null,
	// BValid is false and the destructor has nothing to free.
	m_pEncoder = pEncoder;
	m_pPicture = pPicture;
}

CTestH264Encoder::~CTestH264Encoder()
{
	if (m_pPicture)
	{
		x264_picture_clean(static_cast<x264_picture_t *>(m_pPicture));
		delete static_cast<x264_picture_t *>(m_pPicture);
	}
	if (m_pEncoder)
		x264_encoder_close(static_cast<x264_t *>(m_pEncoder));
}

bool CTestH264Encoder::BEncodeFrame(std::vector<H264Bytes_t> *pNALs, bool *pbIDR, bool bForceIDR)
{
	if (!m_pEncoder)
		return false;
	auto *pPicture = static_cast<x264_picture_t *>(m_pPicture);
	// A diagonal gradient that moves a little every frame, and a square that travels.
	const int nShift = int(m_nFrame * 3);
	for (int y = 0; y < m_nHeight; ++y)
		for (int x = 0; x < m_nWidth; ++x)
		{
			// The second modulo keeps the column positive, so the square wraps around the edge. At
			// width 320 and frame 100 the shift is 300: x = 0 gives -300, then 20, which is below
			// 32, so the square covers columns 300 to 319 and 0 to 11.
			const bool bSquare = ((x - nShift) % m_nWidth + m_nWidth) % m_nWidth < 32 && y >= 16 && y < 48;
			pPicture->img.plane[0][y * pPicture->img.i_stride[0] + x] = bSquare ? 235 : uint8_t((x + y + nShift) & 0xFF);
		}
	// The chroma planes have half the width and height in I420. They are filled row by row because
	// the stride can be larger than the visible width.
	for (int p = 1; p <= 2; ++p)
		for (int y = 0; y < m_nHeight / 2; ++y)
			memset(pPicture->img.plane[p] + y * pPicture->img.i_stride[p], p == 1 ? 100 + (y & 31) : 140, size_t(m_nWidth / 2));
	pPicture->i_pts = m_nFrame++;
	pPicture->i_type = bForceIDR ? X264_TYPE_IDR : X264_TYPE_AUTO;
	x264_nal_t *pNal = nullptr;
	int nNal = 0;
	x264_picture_t out;
	const int cub = x264_encoder_encode(static_cast<x264_t *>(m_pEncoder), &pNal, &nNal, pPicture, &out);
	if (cub <= 0)
		return false;
	pNALs->clear();
	for (int i = 0; i < nNal; ++i)
	{
		// Cut the start code off each unit.
		const uint8_t *p = pNal[i].p_payload;
		int n = pNal[i].i_payload;
		// Handles start codes of both lengths: 00 00 01 67 and 00 00 00 01 67 each leave a unit
		// that begins at 67.
		while (n > 0 && *p == 0)
		{
			++p;
			--n;
		}
		if (n > 0 && *p == 1)
		{
			++p;
			--n;
		}
		pNALs->emplace_back(p, p + n);
	}
	if (pbIDR)
		*pbIDR = out.b_keyframe != 0;
	return true;
}

H264Bytes_t RemoveEmulationPrevention(const H264Bytes_t &nal)
{
	H264Bytes_t out;
	out.reserve(nal.size());
	int nZeros = 0;
	for (size_t i = 0; i < nal.size(); ++i)
	{
		// 00 00 03 01 becomes 00 00 01. The count restarts after a dropped byte, so in 00 00 03 03
		// only the first 03 goes.
		if (nZeros >= 2 && nal[i] == 3)
		{
			nZeros = 0;
			continue;
		}
		out.push_back(nal[i]);
		nZeros = nal[i] == 0 ? nZeros + 1 : 0;
	}
	return out;
}

H264Bytes_t ToAnnexB(const std::vector<H264Bytes_t> &nals)
{
	H264Bytes_t out;
	for (const H264Bytes_t &nal : nals)
	{
		const uint8_t rgubStart[] = { 0, 0, 0, 1 };
		out.insert(out.end(), rgubStart, rgubStart + 4);
		out.insert(out.end(), nal.begin(), nal.end());
	}
	return out;
}

namespace
{
// The stream without the NAL units that start with 0xFF.
H264Bytes_t WithoutPadding(const H264Bytes_t &in)
{
	std::vector<size_t> starts; // positions of the byte after each 00 00 01
	for (size_t i = 0; i + 2 < in.size(); ++i)
		if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1)
			starts.push_back(i + 3);
	H264Bytes_t out;
	for (size_t k = 0; k < starts.size(); ++k)
	{
		// For 00 00 00 01 65 AA 00 00 00 01 FF the starts are 4 and 10, so end is first 7 and then
		// 6 after the spare zero is cut, leaving 65 AA. Cutting zeros loses no data, since a NAL
		// unit does not end in a zero byte.
		size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : in.size();
		// A four-byte start code leaves a zero in front of the next one.
		while (k + 1 < starts.size() && end > starts[k] && in[end - 1] == 0)
			--end;
		if (starts[k] >= in.size() || in[starts[k]] == 0xFF)
			continue;
		const uint8_t rgubStart[] = { 0, 0, 0, 1 };
		out.insert(out.end(), rgubStart, rgubStart + 4);
		out.insert(out.end(), in.begin() + std::ptrdiff_t(starts[k]), in.begin() + std::ptrdiff_t(end));
	}
	return out;
}
} // namespace

H264DecodeResult_t DecodeH264AnnexB(const H264Bytes_t &stream)
{
	H264DecodeResult_t result;
	const AVCodec *pCodec = avcodec_find_decoder(AV_CODEC_ID_H264);
	AVCodecContext *pContext = pCodec ? avcodec_alloc_context3(pCodec) : nullptr;
	AVPacket *pPacket = av_packet_alloc();
	AVFrame *pFrame = av_frame_alloc();
	// Asks the decoder to fail on errors it detects, so that damage shows up in m_nErrors.
	if (pContext)
		pContext->err_recognition = AV_EF_EXPLODE;
	if (!pContext || !pPacket || !pFrame || avcodec_open2(pContext, pCodec, nullptr) < 0)
	{
		result.m_nErrors = 1;
		avcodec_free_context(&pContext);
		av_packet_free(&pPacket);
		av_frame_free(&pFrame);
		return result;
	}
	H264Bytes_t data = WithoutPadding(stream);
	// libavcodec may read a little past the end of its input, so zeroed padding is appended; cubIn
	// below leaves it out.
	data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
	auto drain = [&] {
		while (avcodec_receive_frame(pContext, pFrame) == 0)
		{
			++result.m_nFrames;
			result.m_nWidth = pFrame->width;
			result.m_nHeight = pFrame->height;
			if (pFrame->decode_error_flags)
				++result.m_nErrors;
			av_frame_unref(pFrame);
		}
	};
	// The parser cuts the stream into access units, as a demuxer would.
	AVCodecParserContext *pParser = av_parser_init(AV_CODEC_ID_H264);
	const uint8_t *pIn = data.data();
	int cubIn = int(data.size() - AV_INPUT_BUFFER_PADDING_SIZE);
	while (pParser)
	{
		uint8_t *pOut = nullptr;
		int cubOut = 0;
		// Noted before the call because cubIn shrinks afterwards. The loop ends only when an empty
		// call also yields no output.
		const bool bFlush = cubIn == 0; // an empty call hands out the last access unit
		const int cubUsed = av_parser_parse2(pParser, pContext, &pOut, &cubOut, pIn, cubIn, AV_NOPTS_VALUE,
		                                     AV_NOPTS_VALUE, 0);
		if (cubUsed < 0)
		{
			++result.m_nErrors;
			break;
		}
		pIn += cubUsed;
		cubIn -= cubUsed;
		if (cubOut > 0)
		{
			pPacket->data = pOut;
			pPacket->size = cubOut;
			if (avcodec_send_packet(pContext, pPacket) < 0)
				++result.m_nErrors;
			drain();
		}
		if (bFlush && cubOut == 0)
			break;
	}
	if (!pParser)
		++result.m_nErrors;
	av_parser_close(pParser);
	// A null packet puts the decoder into draining mode, so the frames it still holds come out in
	// the last drain.
	avcodec_send_packet(pContext, nullptr);
	drain();
	avcodec_free_context(&pContext);
	av_packet_free(&pPacket);
	av_frame_free(&pFrame);
	return result;
}

H264DecodeResult_t DecodeH264Dump(const std::string &sPath)
{
	std::ifstream file(sPath, std::ios::binary);
	// A file that cannot be opened reads as empty and gives zero frames without an error, so
	// callers should look at m_nFrames too.
	const H264Bytes_t bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
	return DecodeH264AnnexB(bytes);
}
