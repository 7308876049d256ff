#pragma once
// Internal state of the software presentation engine, shared by its sources. One mutex
// guards all of it; callbacks run on each engine's thread with that mutex released.
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pe/pe_control.h"
#include "platform/pe/peagent.h"
#include "platform/pe/shm.h"

#define PE_EXPORT extern "C" __attribute__((visibility("default")))
#define PE_PRINTF(fmtpos, argpos) __attribute__((format(printf, fmtpos, argpos)))

namespace pe {

using Clock = std::chrono::steady_clock;

struct SCommit
{
	uint32_t m_uRemaining;
	bool m_bFrame; // a well padded video frame
};

// A ring whose storage runs on for a second copy of its size, so that the whole free space
// is contiguous at the write pointer; bytes committed past the end are copied to the start.
struct CBuffer
{
	MV_PE_HANDLE m_hEngine = 0;
	uint32_t m_uSize = 0;
	std::unique_ptr<uint8_t[]> m_pStorage;
	uint32_t m_uRead = 0, m_uWrite = 0, m_uUsed = 0;
	MV_PE_BUFFER_HANDLE m_hAssociated = 0;
	std::deque<SCommit> m_Pending;
	uint64_t m_ullCommitted = 0, m_ullConsumed = 0;
	uint32_t m_uCommits = 0, m_uFrames = 0, m_uViolations = 0, m_uLastFrameBytes = 0;
	std::deque<std::vector<uint8_t>> m_Kept;
	size_t m_cbKept = 0;
	// Paced consumption.
	bool m_bClockRunning = false;
	Clock::time_point m_tNext;
	double m_flAudioCredit = 0.0;
	// Free space that the next checks report in place of the true figure (tests).
	int m_nReportedFreeChecks = 0;
	uint32_t m_uReportedFree = 0;
};

struct CSource
{
	MV_PE_HANDLE m_hEngine = 0;
	MV_PE_BUFFER_HANDLE m_hBuffer = 0;
	uint32_t m_uKind = 0, m_uArg = 0;
	bool m_bPlaying = false;
	MV_PE_STREAM_HANDLE m_hStream = 0;
};

struct CStream
{
	MV_PE_HANDLE m_hEngine = 0;
	MV_PE_SOURCE_HANDLE m_hSource = 0;
	uint32_t m_uType = 0;
	uint8_t m_aucAttrib[MV_PE_ATTRIB_SIZE] = {};
	uint8_t m_aucSub[MV_PE_ATTRIB_SUB_RECORD_SIZE] = {};
	uint32_t m_uSampleRate = 0, m_uChannels = 0;
	uint32_t m_uRateNum = 0, m_uRateDen = 0;
	int32_t m_iBitRate = 0;
	bool m_bBitRateSet = false;
	uint32_t m_uFramesConsumed = 0;
	bool m_bPictureSizePosted = false;
	bool m_bStatsOverride = false;
	MV_PE_RENDERER_STATISTICS m_Renderer = {};
	MV_PE_DECODER_STATISTICS m_Decoder = {};
	uint32_t m_uHeldSamples = 0;
};

struct CCallbackReg
{
	MV_PE_HANDLE m_hEngine = 0;
	uint32_t m_uEventId = 0;
	MV_PE_EVENT_CALLBACK m_pfn = nullptr;
	void *m_pUser = nullptr;
	MV_PE_SOURCE_HANDLE m_hSource = 0;
};

struct CEvent
{
	MV_PE_SOURCE_HANDLE m_hSource = 0;
	uint32_t m_uId = 0;
	std::vector<uint8_t> m_Data;
};

struct CEngine
{
	MV_PE_HANDLE m_hSelf = 0;
	uint32_t m_uInitArg1 = 0, m_uInitArg2 = 0;
	std::thread m_Thread;
	std::thread::id m_ThreadId;
	std::condition_variable m_Wake;
	std::deque<CEvent> m_Events;
	bool m_bStop = false;
	bool m_bDispatching = false;
	std::mutex m_DispatchMutex; // held while callbacks run; taken before the state mutex
	PeControlEngineInfo m_Info = {};
};

struct CGfx
{
	MV_PE_HANDLE m_hEngine = 0;
	uint32_t m_uChannel = 0;
	std::string m_sName;
	bool m_bShown = false; // this channel's image is on the display's one graphics plane
	MV_PE_CEL_HANDLE m_hShownCel = 0;
	MV_PE_RECT m_Src = {}, m_Dst = {};
	uint64_t m_ullShowSeq = 0;
	int m_nShows = 0;
};

struct CCel
{
	MV_PE_GFX_HANDLE m_hGfx = 0;
	int32_t m_iFormat = 0;
	uint32_t m_uFlags = 0;
	uint32_t m_uWidth = 0, m_uHeight = 0;
	bool m_bInfoSet = false;
	MV_SHM_HANDLE m_hShm = -1;
	uint32_t m_uPitch = 0, m_uSize = 0;
	uint32_t m_uImageId = 0;
};

struct CAttrib
{
	uint32_t m_hHandle = 0;
	uint32_t m_uType = 0;
	std::unique_ptr<uint8_t[]> m_pBlock;
};

struct CShm
{
	void *m_pMem = nullptr;
	size_t m_cbSize = 0;
	uintptr_t m_uPhys = 0;
};

struct CConfig
{
	uint8_t m_ucOutputFormat = 25;
	uint16_t m_usPictureWidth = 1920, m_usPictureHeight = 1080;
	bool m_bSinkValid = true;
	uint8_t m_ucSpeakerAllocation = 0x01;
	std::string m_sVideoDump, m_sHdmiWav, m_sOverlayImage;
	bool m_bTrace = false;
	EPeConsumeMode m_eVideoMode = k_EPeConsumeAtOnce;
	EPeConsumeMode m_eAudioMode = k_EPeConsumePaced;
	bool m_bNoDrain = false;
	// Display of decoded pictures and the HDMI path's speaker.
	bool m_bDecode = false;
	bool m_bWindow = false;
	std::string m_sSnapshotDir;
	uint32_t m_uSnapshotEvery = 60;
	bool m_bHdmiSdl = false;
};

struct SFault
{
	uint32_t m_uCode = 0;
	int m_nCount = 0;
	int m_nSkip = 0; // calls that still succeed before the faults
};

struct CState
{
	std::mutex m_Mutex;
	std::condition_variable m_Idle; // an engine's event queue ran empty
	uint32_t m_uNextHandle = 1;
	uint64_t m_ullShowSeq = 0;
	CConfig m_Config;
	// Shared: a caller that waits on an engine outside the lock keeps it alive meanwhile.
	std::map<uint32_t, std::shared_ptr<CEngine>> m_Engines;
	std::vector<std::shared_ptr<CEngine>> m_Detached; // removed from their own thread
	std::map<uint32_t, CBuffer> m_Buffers;
	std::map<uint32_t, CSource> m_Sources;
	std::map<uint32_t, CStream> m_Streams;
	std::map<uint32_t, CCallbackReg> m_Callbacks;
	std::map<uint32_t, CGfx> m_Gfx;
	std::map<uint32_t, CCel> m_Cels;
	std::map<int, CShm> m_Shm;
	std::map<const void *, CAttrib> m_Attribs;
	std::deque<std::string> m_CallLog;
	std::map<std::string, int> m_CallCounts;
	std::map<std::string, std::string> m_LastArgs;
	int m_nCalls = 0;
	std::map<std::string, SFault> m_Faults;
	int m_nStreamCreateBusy = 0;
	int m_nOsalInits = 0, m_nOsalExits = 0;
	FILE *m_pVideoDump = nullptr;
	FILE *m_pWav = nullptr;
	uint32_t m_uWavRate = 0, m_uWavChannels = 0, m_uWavData = 0;
};

CState &S();
uint32_t NewHandle(CState &s);
std::string Format(const char *pszFormat, ...) PE_PRINTF(1, 2);
const char *Ptr(const void *p);
// Writes a misuse report to standard error.
void Complain(const char *pszFormat, ...) PE_PRINTF(1, 2);
void LoadConfig(CConfig &config);

// One entry point: holds the state lock, records the call with its arguments, and tells
// whether a failure was injected for it.
class CCall
{
public:
	CCall(const char *pszName, const char *pszArgsFormat, ...) PE_PRINTF(3, 4);
	CCall(const CCall &) = delete;
	CCall &operator=(const CCall &) = delete;
	// True (with m_uFaultCode) when this call is to fail as injected.
	bool BFault() const { return m_bFault; }
	MV_PE_RESULT Result(MV_PE_RESULT r);
	void NoResult();
	// An object of the map that belongs to the live engine hPE, or null.
	template <class T> T *Of(std::map<uint32_t, T> &map, uint32_t h, MV_PE_HANDLE hPE);

	std::unique_lock<std::mutex> m_Lock;
	CState &m_State;
	uint32_t m_uFaultCode = 0;

private:
	void Record(const std::string &sLine);
	const char *m_pszName;
	std::string m_sArgs;
	bool m_bFault = false;
};

CEngine *FindEngine(CState &s, MV_PE_HANDLE hPE);
template <class T> T *Find(std::map<uint32_t, T> &map, uint32_t h)
{
	auto it = map.find(h);
	return it == map.end() ? nullptr : &it->second;
}
// Finds an object of a map that belongs to hEngine (any engine with 0).
template <class T> T *FindOf(std::map<uint32_t, T> &map, uint32_t h, MV_PE_HANDLE hEngine)
{
	T *p = Find(map, h);
	return (p && (hEngine == 0 || p->m_hEngine == hEngine)) ? p : nullptr;
}
template <class T> T *CCall::Of(std::map<uint32_t, T> &map, uint32_t h, MV_PE_HANDLE hPE)
{
	return FindEngine(m_State, hPE) ? FindOf(map, h, hPE) : nullptr;
}
void QueueEvent(CState &s, MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource, uint32_t uId, const void *pData,
                size_t cbData);
uint32_t ConsumeLocked(CState &s, uint32_t hBuf, uint32_t uMaxBytes);
EPeConsumeMode ModeOf(const CState &s, const CStream &stream);
CStream *StreamOfBuffer(CState &s, MV_PE_BUFFER_HANDLE hBuf);
void StopEngineLocked(CState &s, std::unique_lock<std::mutex> &lock, uint32_t hPE);

// Graphics side.
void HideLayer(CState &s, CGfx &gfx);
void HideEngineLayers(CState &s, MV_PE_HANDLE hPE);
CGfx *ShownGfx(CState &s, MV_PE_GFX_HANDLE hGfx);
// The shown image's pixels as rows of its width in 32-bit words; false when nothing is shown.
bool BSnapshot(CState &s, const CGfx &gfx, std::vector<uint32_t> *pPixels, uint32_t *puWidth, uint32_t *puHeight);
bool BWriteImage(CState &s, const CGfx &gfx, const char *pszPath);
// RGBA bytes, rows of uWidth pixels.
bool BWritePNG(const char *pszPath, const uint8_t *pRGBA, uint32_t uWidth, uint32_t uHeight);
void CloseOutputs(CState &s);

// Display side.
bool BDisplayDecodes(const CConfig &config);
// Queues one committed video frame (without its end padding) for decoding and display.
void SubmitVideoPicture(CState &s, const CStream &stream, MV_PE_STREAM_HANDLE hStream, const uint8_t *p, uint32_t n);
// Joins the presenter; called without the state mutex held.
void StopDisplay();
void PlayHdmiAudio(CState &s, const CStream &stream, const uint8_t *p, uint32_t n);
void CloseHdmiAudio();
void FreeAllLocked(CState &s);

} // namespace pe

// Entry points of libshm and libOSAL, which forward here so that the engine sees their state.
extern "C" {
int PePrivate_OsalInit(void);
int PePrivate_OsalExit(void);
int PePrivate_ShmInit(void);
MV_SHM_HANDLE PePrivate_ShmMalloc(size_t uiSize, size_t uiAlign);
int PePrivate_ShmFree(MV_SHM_HANDLE hShm);
uintptr_t PePrivate_ShmGetPhys(MV_SHM_HANDLE hShm);
void *PePrivate_ShmGetVirt(MV_SHM_HANDLE hShm);
}
