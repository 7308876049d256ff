// What the engine shows: H.264 committed to video streams is decoded with libavcodec on a
// presenter thread of its own and shown (with the graphics plane on top) in an SDL window,
// or written as PNG snapshots every N pictures; the picture-size event then carries the
// stream's decoded size. Audio committed to the HDMI path can also be played through SDL.
//
// The presenter takes the engine's state mutex only to post the picture-size event and to
// copy the graphics plane; it is stopped before PeControl_Reset takes that mutex.
#include <algorithm>
#include <atomic>
#include <cstring>

#include <SDL2/SDL.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "platform/pe/pe_core.h"

namespace pe {

namespace {

// Pictures waiting for the presenter; more are dropped (and counted) so that memory stays bounded.
constexpr size_t k_cMaxQueuedPictures = 240;

// Holds handles, not pointers: the stream may be removed while the picture waits, so Present looks
// it up again. The bytes are the picture's own copy, because the ring they came from is reused
// once the commit is consumed.
struct SPicture
{
	MV_PE_HANDLE m_hEngine;
	MV_PE_SOURCE_HANDLE m_hSource;
	MV_PE_STREAM_HANDLE m_hStream;
	std::vector<uint8_t> m_Data;
};

struct SDisplaySize
{
	uint32_t m_uWidth, m_uHeight;
};

// Codes without a case of their own, among them the configuration's default of 25, give 1920x1080.
SDisplaySize DisplaySizeOf(uint8_t ucFormat)
{
	switch (ucFormat)
	{
	case 5: return { 720, 480 };
	case 7: return { 720, 576 };
	case 12: return { 1280, 720 };
	default: return { 1920, 1080 };
	}
}

// m_Mutex guards the queue, the stop flag and the statistics; the decoder and the SDL objects are
// used by the presenter thread alone. Submit runs with the engine's state mutex held and then
// takes m_Mutex, so the presenter must not wait for the state mutex while it holds m_Mutex.
class CPresenter
{
public:
	~CPresenter() { Stop(); }

	// The first picture starts the thread, and the configuration is copied only at that moment.
	// Later changes to it reach the presenter after a Stop and the next Submit.
	void Submit(const CConfig &config, SPicture &&picture)
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		if (!m_Thread.joinable())
		{
			m_Config = config;
			m_bStop = false;
			m_Thread = std::thread([this] { Run(); });
		}
		// When the queue is full, the new picture is turned away and the waiting ones keep their
		// order.
		if (m_Queue.size() >= k_cMaxQueuedPictures)
		{
			m_Stats.m_uDropped++;
			return;
		}
		m_Queue.push_back(std::move(picture));
		m_Wake.notify_all();
	}

	// Ends the thread after the picture in hand; those still queued are discarded undecoded. The
	// flag is set under the mutex, so Run cannot miss it between its check and its wait. The join
	// happens with the mutex released, because Run takes it again before it can leave its loop.
	void Stop()
	{
		{
			std::lock_guard<std::mutex> lock(m_Mutex);
			m_bStop = true;
			m_Wake.notify_all();
		}
		if (m_Thread.joinable())
			m_Thread.join();
		std::lock_guard<std::mutex> lock(m_Mutex);
		m_Queue.clear();
		m_Stats = {};
	}

	// Compares with the count since the last Stop, not since this call, so pictures decoded
	// earlier count too and a request for 0 returns at once. Gives false on timeout.
	bool BWaitDecoded(uint32_t uPictures, uint32_t uTimeoutMs)
	{
		std::unique_lock<std::mutex> lock(m_Mutex);
		return m_Done.wait_for(lock, std::chrono::milliseconds(uTimeoutMs),
		                       [&] { return m_Stats.m_uDecoded >= uPictures; });
	}

	PeControlVideoDecodeStats Stats()
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		return m_Stats;
	}

private:
	void Run();
	bool BOpenDecoder();
	void CloseDecoder();
	void Decode(const SPicture &picture);
	void Present(const SPicture &picture, const AVFrame *pFrame);
	// The picture scaled to the display with the graphics plane on top, as RGBA bytes.
	bool BCompose(const AVFrame *pFrame, std::vector<uint8_t> *pRGBA, uint32_t *puWidth, uint32_t *puHeight);
	void WriteSnapshot(const std::vector<uint8_t> &rgba, uint32_t uWidth, uint32_t uHeight);
	void ShowInWindow(const std::vector<uint8_t> &rgba, uint32_t uWidth, uint32_t uHeight);

	std::mutex m_Mutex;
	std::condition_variable m_Wake, m_Done;
	std::deque<SPicture> m_Queue;
	bool m_bStop = false;
	PeControlVideoDecodeStats m_Stats = {};
	std::thread m_Thread;

	// Presenter thread only.
	CConfig m_Config;
	// The stream whose decoder is open, 0 when there is none.
	MV_PE_STREAM_HANDLE m_hDecoding = 0;
	AVCodecContext *m_pCodec = nullptr;
	AVPacket *m_pPacket = nullptr;
	AVFrame *m_pFrame = nullptr;
	SwsContext *m_pScaler = nullptr;
	// Pictures presented since the thread started; it sets both the snapshot interval and the
	// snapshot file names.
	uint32_t m_uPictures = 0;
	SDL_Window *m_pWindow = nullptr;
	SDL_Renderer *m_pRenderer = nullptr;
	SDL_Texture *m_pTexture = nullptr;
	// Set after one failed try, so that the window is not attempted again for every picture; Run
	// clears it when the thread ends.
	bool m_bWindowFailed = false;
};

// Built on first use; its destructor joins the thread when the process exits.
CPresenter &Presenter()
{
	static CPresenter s_Presenter;
	return s_Presenter;
}

// May return false with some of its objects already allocated, so the caller has to run
// CloseDecoder after a failure.
bool CPresenter::BOpenDecoder()
{
	const AVCodec *pCodec = avcodec_find_decoder(AV_CODEC_ID_H264);
	m_pCodec = pCodec ? avcodec_alloc_context3(pCodec) : nullptr;
	if (!m_pCodec)
		return false;
	m_pCodec->thread_count = 2;
	m_pCodec->flags2 |= AV_CODEC_FLAG2_CHUNKS; // one access unit per commit, maybe cut by the sender
	if (avcodec_open2(m_pCodec, pCodec, nullptr) < 0)
	{
		avcodec_free_context(&m_pCodec);
		return false;
	}
	m_pPacket = av_packet_alloc();
	m_pFrame = av_frame_alloc();
	return m_pPacket && m_pFrame;
}

// Works in any state, half opened included, since the free functions accept null. The libavcodec
// and libavutil ones also clear the pointer they are given; sws_freeContext takes it by value, so
// it is cleared by hand.
void CPresenter::CloseDecoder()
{
	avcodec_free_context(&m_pCodec);
	av_packet_free(&m_pPacket);
	av_frame_free(&m_pFrame);
	sws_freeContext(m_pScaler);
	m_pScaler = nullptr;
	m_hDecoding = 0;
}

// Takes pictures one at a time in the order of submission and, once told to stop, frees what the
// thread made, on the thread that made it.
void CPresenter::Run()
{
	std::unique_lock<std::mutex> lock(m_Mutex);
	while (!m_bStop)
	{
		if (m_Queue.empty())
		{
			// Going round the loop again checks the stop flag and the queue anew, which also
			// covers wakeups without a cause.
			m_Wake.wait(lock);
			continue;
		}
		SPicture picture = std::move(m_Queue.front());
		m_Queue.pop_front();
		// Decoding runs unlocked: Decode and Present take m_Mutex themselves, and a Submit, which
		// holds up the whole engine, need not wait for a decode to end.
		lock.unlock();
		Decode(picture);
		lock.lock();
	}
	lock.unlock();
	CloseDecoder();
	if (m_pTexture)
		SDL_DestroyTexture(m_pTexture);
	if (m_pRenderer)
		SDL_DestroyRenderer(m_pRenderer);
	if (m_pWindow)
		SDL_DestroyWindow(m_pWindow);
	// Cleared so that a thread started by a later Submit begins from nothing, with its own window
	// and snapshot numbers from 0.
	m_pTexture = nullptr;
	m_pRenderer = nullptr;
	m_pWindow = nullptr;
	m_uPictures = 0;
	m_bWindowFailed = false;
}

// One packet goes in and any number of frames come out, perhaps none when the decoder wants more
// input first. Frames that come out late still belong to this picture's stream, because each
// stream has a decoder to itself.
void CPresenter::Decode(const SPicture &picture)
{
	// A new stream starts a new decoder: its headers and sizes are its own.
	if (picture.m_hStream != m_hDecoding || !m_pCodec)
	{
		CloseDecoder();
		if (!BOpenDecoder())
		{
			Complain("no H.264 decoder; pictures are not shown");
			// Clears a half-opened decoder as well. m_pCodec is then null, so the next picture
			// tries to open one again.
			CloseDecoder();
			std::lock_guard<std::mutex> lock(m_Mutex);
			m_Stats.m_uErrors++;
			return;
		}
		m_hDecoding = picture.m_hStream;
	}
	// The packet gets a buffer of its own because libavcodec may read some bytes past the end of
	// the data; av_new_packet allocates and zeroes that margin, which the picture's vector lacks.
	if (av_new_packet(m_pPacket, (int)picture.m_Data.size()) < 0)
		return;
	memcpy(m_pPacket->data, picture.m_Data.data(), picture.m_Data.size());
	int nSent = avcodec_send_packet(m_pCodec, m_pPacket);
	av_packet_unref(m_pPacket);
	// The error is counted and the decoder stays open, so later pictures of the stream can still
	// be decoded.
	if (nSent < 0)
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		m_Stats.m_uErrors++;
		return;
	}
	// Taking out every ready frame also leaves the decoder able to accept the next packet.
	while (avcodec_receive_frame(m_pCodec, m_pFrame) == 0)
	{
		Present(picture, m_pFrame);
		av_frame_unref(m_pFrame);
	}
}

// Posts the size once per stream, produces whatever output is configured, and counts the picture
// last.
void CPresenter::Present(const SPicture &picture, const AVFrame *pFrame)
{
	{
		// The stream may have been removed since the picture was queued; then no event is posted,
		// but the picture is still shown and counted. The scope ends before m_Mutex is taken
		// below, which keeps the lock order.
		CState &s = S();
		std::lock_guard<std::mutex> lock(s.m_Mutex);
		CStream *pStream = FindOf(s.m_Streams, picture.m_hStream, 0);
		if (pStream && !pStream->m_bPictureSizePosted)
		{
			pStream->m_bPictureSizePosted = true;
			MV_PE_PICTURE_SIZE_DATA data = { (uint16_t)pFrame->width, (uint16_t)pFrame->height };
			QueueEvent(s, picture.m_hEngine, picture.m_hSource, MV_PE_EVENT_PICTURE_SIZE, &data, sizeof(data));
		}
	}
	// With an interval of 60, pictures 0, 60 and 120 are written.
	uint32_t uPicture = m_uPictures++;
	bool bWindow = m_Config.m_bWindow && !m_bWindowFailed;
	bool bSnapshot = !m_Config.m_sSnapshotDir.empty() && uPicture % m_Config.m_uSnapshotEvery == 0;
	// Scaling and blending are skipped when nobody would see the result; decoding and counting go
	// on without them.
	if (bWindow || bSnapshot)
	{
		std::vector<uint8_t> rgba;
		uint32_t uWidth = 0, uHeight = 0;
		if (BCompose(pFrame, &rgba, &uWidth, &uHeight))
		{
			if (bWindow)
				ShowInWindow(rgba, uWidth, uHeight);
			if (bSnapshot)
				WriteSnapshot(rgba, uWidth, uHeight);
		}
	}
	// Counted only after the output above, so a caller released by BWaitDecoded finds the snapshot
	// of that picture already attempted.
	std::lock_guard<std::mutex> lock(m_Mutex);
	m_Stats.m_uDecoded++;
	m_Stats.m_uWidth = (uint32_t)pFrame->width;
	m_Stats.m_uHeight = (uint32_t)pFrame->height;
	m_Done.notify_all();
}

bool CPresenter::BCompose(const AVFrame *pFrame, std::vector<uint8_t> *pRGBA, uint32_t *puWidth, uint32_t *puHeight)
{
	const SDisplaySize display = DisplaySizeOf(m_Config.m_ucOutputFormat);
	// Reuses the scaler while sizes and format stay the same, and replaces it when the decoded
	// picture changes.
	m_pScaler = sws_getCachedContext(m_pScaler, pFrame->width, pFrame->height, (AVPixelFormat)pFrame->format,
	                                 (int)display.m_uWidth, (int)display.m_uHeight, AV_PIX_FMT_RGBA, SWS_BILINEAR,
	                                 nullptr, nullptr, nullptr);
	if (!m_pScaler)
		return false;
	pRGBA->assign((size_t)display.m_uWidth * display.m_uHeight * 4, 0);
	uint8_t *rgpDst[4] = { pRGBA->data(), nullptr, nullptr, nullptr };
	int rgnDstStride[4] = { (int)display.m_uWidth * 4, 0, 0, 0 };
	sws_scale(m_pScaler, pFrame->data, pFrame->linesize, 0, pFrame->height, rgpDst, rgnDstStride);

	// The graphics plane, blended over the picture at its destination rectangle.
	std::vector<uint32_t> overlay;
	// The plane's pixels are copied out under the state mutex, and the slow blending then runs
	// without it.
	uint32_t uOverlayWidth = 0, uOverlayHeight = 0;
	MV_PE_RECT dst = {};
	{
		CState &s = S();
		std::lock_guard<std::mutex> lock(s.m_Mutex);
		CGfx *pGfx = ShownGfx(s, 0);
		if (pGfx && BSnapshot(s, *pGfx, &overlay, &uOverlayWidth, &uOverlayHeight))
			dst = pGfx->m_Dst;
	}
	// An empty rectangle has nothing to draw and would make the divisions below divide by zero.
	if (!overlay.empty() && dst.sWidth > 0 && dst.sHeight > 0)
	{
		// Rows outside the display are left out. A rectangle at sY -20 with height 100 covers rows
		// 0 to 79, and its first visible row reads the overlay as of row 20.
		for (int32_t y = std::max<int32_t>(0, dst.sY); y < std::min<int32_t>(dst.sY + dst.sHeight, (int32_t)display.m_uHeight); y++)
		{
			// Picks the nearest overlay row, rounding down: 720 rows stretched over 1080 put row
			// 540 at 360 and row 1079 at 719, so the index stays below the overlay's height. The
			// product is 64 bits wide so that it cannot overflow.
			uint32_t uSrcY = (uint32_t)((int64_t)(y - dst.sY) * uOverlayHeight / dst.sHeight);
			for (int32_t x = std::max<int32_t>(0, dst.sX); x < std::min<int32_t>(dst.sX + dst.sWidth, (int32_t)display.m_uWidth); x++)
			{
				uint32_t uSrcX = (uint32_t)((int64_t)(x - dst.sX) * uOverlayWidth / dst.sWidth);
				uint32_t px = overlay[(size_t)uSrcY * uOverlayWidth + uSrcX];
				// Overlay words carry alpha in the top byte, then red, green and blue, while the
				// output wants R, G, B bytes, hence the reordering. The colours are not
				// premultiplied: white at alpha 128 over black gives 255 * 128 / 255 = 128. The
				// picture's own alpha byte is left alone.
				uint32_t a = px >> 24;
				uint8_t *p = pRGBA->data() + ((size_t)y * display.m_uWidth + (size_t)x) * 4;
				const uint8_t rgub[3] = { (uint8_t)(px >> 16), (uint8_t)(px >> 8), (uint8_t)px };
				for (int c = 0; c < 3; c++)
					p[c] = (uint8_t)((rgub[c] * a + p[c] * (255 - a)) / 255);
			}
		}
	}
	*puWidth = display.m_uWidth;
	*puHeight = display.m_uHeight;
	return true;
}

// Present has already raised m_uPictures, so one less is this picture's number and the first file
// is frame-000000.png.
void CPresenter::WriteSnapshot(const std::vector<uint8_t> &rgba, uint32_t uWidth, uint32_t uHeight)
{
	std::string sPath = Format("%s/frame-%06u.png", m_Config.m_sSnapshotDir.c_str(), m_uPictures - 1);
	bool bOk = BWritePNG(sPath.c_str(), rgba.data(), uWidth, uHeight);
	std::lock_guard<std::mutex> lock(m_Mutex);
	// Each failure is counted, but only the first is reported.
	if (bOk)
		m_Stats.m_uSnapshots++;
	else if (m_Stats.m_uSnapshotErrors++ == 0)
		Complain("cannot write the snapshot %s", sPath.c_str());
}

void CPresenter::ShowInWindow(const std::vector<uint8_t> &rgba, uint32_t uWidth, uint32_t uHeight)
{
	if (!m_pWindow)
	{
		// The steps run in order and stop at the first failure. What was already created stays
		// until Run frees it, and m_bWindowFailed keeps Present from coming back here with an
		// incomplete set.
		if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0 ||
		    !(m_pWindow = SDL_CreateWindow("Pontis engine", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
		                                   (int)uWidth / 2, (int)uHeight / 2, SDL_WINDOW_RESIZABLE)) ||
		    !(m_pRenderer = SDL_CreateRenderer(m_pWindow, -1, 0)) ||
		    !(m_pTexture = SDL_CreateTexture(m_pRenderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING,
		                                     (int)uWidth, (int)uHeight)))
		{
			Complain("no window for the engine's pictures (%s)", SDL_GetError());
			m_bWindowFailed = true;
			return;
		}
	}
	// ABGR8888 names the packed word, which on a little-endian machine lies in memory as R, G, B,
	// A, the order BCompose writes. The renderer stretches the texture to the window, which opens
	// at half the display's size.
	SDL_UpdateTexture(m_pTexture, nullptr, rgba.data(), (int)uWidth * 4);
	SDL_RenderClear(m_pRenderer);
	SDL_RenderCopy(m_pRenderer, m_pTexture, nullptr, nullptr);
	SDL_RenderPresent(m_pRenderer);
}

// Audio of the HDMI path played through SDL, opened again when the format changes.
struct CHdmiSpeaker
{
	SDL_AudioDeviceID m_Device = 0;
	uint32_t m_uRate = 0, m_uChannels = 0;
	bool m_bFailed = false;
};
CHdmiSpeaker s_Speaker; // under the state mutex

} // namespace

// A window or a snapshot directory turns decoding on by itself; m_bDecode alone decodes without
// any output, for the size event and the statistics.
bool BDisplayDecodes(const CConfig &config)
{
	return config.m_bDecode || config.m_bWindow || !config.m_sSnapshotDir.empty();
}

// Called with the state mutex held. The bytes are copied here because p points into the ring.
void SubmitVideoPicture(CState &s, const CStream &stream, MV_PE_STREAM_HANDLE hStream, const uint8_t *p, uint32_t n)
{
	if (!BDisplayDecodes(s.m_Config))
		return;
	SPicture picture = { stream.m_hEngine, stream.m_hSource, hStream, std::vector<uint8_t>(p, p + n) };
	Presenter().Submit(s.m_Config, std::move(picture));
}

void StopDisplay()
{
	Presenter().Stop();
}

// Called with the state mutex held, which also guards s_Speaker. A change of rate or channel count
// closes the device and opens it again in the new format.
void PlayHdmiAudio(CState &s, const CStream &stream, const uint8_t *p, uint32_t n)
{
	CHdmiSpeaker &speaker = s_Speaker;
	if (!s.m_Config.m_bHdmiSdl || speaker.m_bFailed || stream.m_uSampleRate == 0 || stream.m_uChannels == 0)
		return;
	if (speaker.m_Device && (speaker.m_uRate != stream.m_uSampleRate || speaker.m_uChannels != stream.m_uChannels))
	{
		SDL_CloseAudioDevice(speaker.m_Device);
		speaker.m_Device = 0;
	}
	if (!speaker.m_Device)
	{
		SDL_AudioSpec want = {}, have = {};
		want.freq = (int)stream.m_uSampleRate;
		want.format = AUDIO_S16LSB;
		want.channels = (uint8_t)stream.m_uChannels;
		want.samples = 1024;
		// With no changes allowed, SDL converts to whatever the hardware needs, so the queued
		// bytes can stay in the stream's format and what is returned in have needs no look.
		if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0 ||
		    !(speaker.m_Device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0)))
		{
			Complain("no SDL audio for the HDMI path (%s)", SDL_GetError());
			// Remembered until CloseHdmiAudio, so that a machine without audio is not tried again
			// on every commit.
			speaker.m_bFailed = true;
			return;
		}
		speaker.m_uRate = stream.m_uSampleRate;
		speaker.m_uChannels = stream.m_uChannels;
		// SDL opens devices paused.
		SDL_PauseAudioDevice(speaker.m_Device, 0);
	}
	// SDL copies the bytes into its queue and returns without waiting for them to play.
	SDL_QueueAudio(speaker.m_Device, p, n);
}

// Also forgets an earlier failure, so the next audio commit tries to open a device again.
void CloseHdmiAudio()
{
	if (s_Speaker.m_Device)
		SDL_CloseAudioDevice(s_Speaker.m_Device);
	s_Speaker = CHdmiSpeaker();
}

} // namespace pe

using namespace pe;

PE_EXPORT int PeControl_WaitVideoDecoded(uint32_t uPictures, uint32_t uTimeoutMs)
{
	return Presenter().BWaitDecoded(uPictures, uTimeoutMs) ? 1 : 0;
}

PE_EXPORT void PeControl_GetVideoDecodeStats(PeControlVideoDecodeStats *pStats)
{
	if (pStats)
		*pStats = Presenter().Stats();
}
