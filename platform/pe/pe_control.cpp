// Control of the software engine for tests.
#include <algorithm>
#include <cstring>

#include "platform/pe/pe_core.h"

namespace pe {

// Lets a test count, read and change what the engine holds, all of it in the one state that S()
// returns. The exported calls take that state's mutex, directly or through another exported call,
// while the helpers that are handed the state rely on the caller's lock. The mutex is not
// recursive, so no exported call may be made with it held. Reset has a fixed order: presenter,
// engines, objects, output files, then counters and settings. Calls that copy text or list handles
// return the full size even when the caller's array is too small.
void CloseOutputs(CState &s)
{
	if (s.m_pVideoDump)
		fclose(s.m_pVideoDump);
	if (s.m_pWav)
		fclose(s.m_pWav);
	// Cleared so that a second call does not close the same file twice.
	s.m_pVideoDump = nullptr;
	s.m_pWav = nullptr;
	s.m_uWavData = 0;
	CloseHdmiAudio();
}

// Leaves the engines alone: the caller holds the mutex and has already stopped them, so no engine
// thread still works on these objects.
void FreeAllLocked(CState &s)
{
	// The records hold plain pointers, so the memory is freed before clear() drops the last copy
	// of them.
	for (auto &[h, shm] : s.m_Shm)
		free(shm.m_pMem);
	s.m_Shm.clear();
	s.m_Cels.clear();
	s.m_Gfx.clear();
	s.m_Callbacks.clear();
	s.m_Streams.clear();
	s.m_Sources.clear();
	s.m_Buffers.clear();
	s.m_Attribs.clear();
}

namespace {

// Cuts the text to fit but returns its full length, as snprintf does: "hello" into 4 bytes stores
// "hel" and returns 5. With a null or empty buffer it only measures.
int CopyText(const std::string &s, char *pszBuf, size_t cbBuf)
{
	// A cbBuf of 0 has to be kept out, since cbBuf - 1 would wrap to a huge size.
	if (pszBuf && cbBuf)
	{
		size_t n = std::min(s.size(), cbBuf - 1);
		memcpy(pszBuf, s.data(), n);
		pszBuf[n] = 0;
	}
	return (int)s.size();
}

// Writes at most nMax handles but counts them all, so a null array gives just the count. The map
// yields them in ascending order.
template <class T> int List(const std::map<uint32_t, T> &map, uint32_t *pHandles, int nMax)
{
	int n = 0;
	for (const auto &[h, obj] : map)
	{
		if (pHandles && n < nMax)
			pHandles[n] = h;
		n++;
	}
	return n;
}

} // namespace
} // namespace pe

using namespace pe;

PE_EXPORT void PeControl_Reset(void)
{
	// The presenter takes the state mutex itself: stop it first.
	StopDisplay();
	CState &s = S();
	// A unique_lock rather than a lock_guard, because StopEngineLocked is handed the lock itself
	// and can release it while the engine's thread ends.
	std::unique_lock<std::mutex> lock(s.m_Mutex);
	// Takes begin() afresh on each pass, as stopping an engine removes its entry and would leave a
	// kept iterator dangling.
	while (!s.m_Engines.empty())
		StopEngineLocked(s, lock, s.m_Engines.begin()->first);
	FreeAllLocked(s);
	CloseOutputs(s);
	s.m_CallLog.clear();
	s.m_CallCounts.clear();
	s.m_LastArgs.clear();
	s.m_nCalls = 0;
	// Injected results and the busy count live outside m_Config, so LoadConfig would not clear
	// them.
	s.m_Faults.clear();
	s.m_nStreamCreateBusy = 0;
	s.m_nOsalInits = s.m_nOsalExits = 0;
	LoadConfig(s.m_Config);
}

// Takes no lock itself, because PeControl_ListObjects does and a second lock on the same thread
// would deadlock. The total is therefore added up kind by kind, and is exact only while no other
// thread opens or frees objects.
PE_EXPORT int PeControl_OpenCount(EPeObjectKind eKind)
{
	if (eKind == k_EPeObjectKindCount)
	{
		int n = 0;
		for (int k = 0; k < k_EPeObjectKindCount; k++)
			n += PeControl_OpenCount((EPeObjectKind)k);
		return n;
	}
	return PeControl_ListObjects(eKind, nullptr, 0);
}

PE_EXPORT int PeControl_ListObjects(EPeObjectKind eKind, uint32_t *pHandles, int nMax)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	switch (eKind)
	{
	case k_EPeObjectEngine: return List(s.m_Engines, pHandles, nMax);
	case k_EPeObjectBuffer: return List(s.m_Buffers, pHandles, nMax);
	case k_EPeObjectSource: return List(s.m_Sources, pHandles, nMax);
	case k_EPeObjectStream: return List(s.m_Streams, pHandles, nMax);
	case k_EPeObjectCallback: return List(s.m_Callbacks, pHandles, nMax);
	case k_EPeObjectGfx: return List(s.m_Gfx, pHandles, nMax);
	case k_EPeObjectCel: return List(s.m_Cels, pHandles, nMax);
	case k_EPeObjectAttribSet:
	{
		// This map is not keyed by handle, so the handles are gathered and sorted to give the
		// ascending order the other kinds have.
		std::vector<uint32_t> handles;
		for (const auto &[p, attrib] : s.m_Attribs)
			handles.push_back(attrib.m_hHandle);
		std::sort(handles.begin(), handles.end());
		for (int i = 0; pHandles && i < nMax && i < (int)handles.size(); i++)
			pHandles[i] = handles[i];
		return (int)handles.size();
	}
	case k_EPeObjectShm:
	{
		int n = 0;
		for (const auto &[h, shm] : s.m_Shm)
		{
			if (pHandles && n < nMax)
				pHandles[n] = (uint32_t)h;
			n++;
		}
		return n;
	}
	// k_EPeObjectKindCount ends here too and gives 0; only PeControl_OpenCount adds up all kinds.
	default: return 0;
	}
}

PE_EXPORT int PeControl_OsalInitCount(void)
{
	std::lock_guard<std::mutex> lock(S().m_Mutex);
	return S().m_nOsalInits;
}

PE_EXPORT int PeControl_OsalExitCount(void)
{
	std::lock_guard<std::mutex> lock(S().m_Mutex);
	return S().m_nOsalExits;
}

PE_EXPORT int PeControl_CallCount(const char *pszName)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	if (!pszName)
		return s.m_nCalls;
	// Uses find, not operator[], so that asking about a name that was never called adds no entry.
	auto it = s.m_CallCounts.find(pszName);
	return it == s.m_CallCounts.end() ? 0 : it->second;
}

PE_EXPORT int PeControl_GetCallLine(int nIndex, char *pszBuf, size_t cbBuf)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	// The sign is tested before the cast, which would turn -1 into a very large index.
	if (nIndex < 0 || (size_t)nIndex >= s.m_CallLog.size())
		return -1;
	return CopyText(s.m_CallLog[nIndex], pszBuf, cbBuf);
}

PE_EXPORT int PeControl_GetLastCallArgs(const char *pszName, char *pszBuf, size_t cbBuf)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	// A null name counts as not found without being looked up. An empty argument text returns 0,
	// so -1 means that no call was recorded.
	auto it = pszName ? s.m_LastArgs.find(pszName) : s.m_LastArgs.end();
	if (it == s.m_LastArgs.end())
		return -1;
	return CopyText(it->second, pszBuf, cbBuf);
}

PE_EXPORT void PeControl_FailNext(const char *pszName, uint32_t uCode, int nCount)
{
	PeControl_FailAfter(pszName, 0, uCode, nCount);
}

// Keeps one fault per name: a new one replaces what was left of the old, and an nCount of 0 or
// less cancels it. With nSkip 2 and nCount 1, the next two calls go through, the third fails and
// the fourth succeeds again.
PE_EXPORT void PeControl_FailAfter(const char *pszName, int nSkip, uint32_t uCode, int nCount)
{
	if (!pszName)
		return;
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	if (nCount <= 0)
		s.m_Faults.erase(pszName);
	else
		s.m_Faults[pszName] = SFault{ uCode, nCount, std::max(0, nSkip) };
}

PE_EXPORT void PeControl_SetStreamCreateBusy(int nCount)
{
	std::lock_guard<std::mutex> lock(S().m_Mutex);
	// Sets the number still to come rather than adding to it; 0 or less ends the busy results.
	S().m_nStreamCreateBusy = std::max(0, nCount);
}

PE_EXPORT void PeControl_SetOutputFormat(uint8_t ucFormat)
{
	std::lock_guard<std::mutex> lock(S().m_Mutex);
	S().m_Config.m_ucOutputFormat = ucFormat;
}

PE_EXPORT void PeControl_SetSinkCaps(int bValid, uint8_t ucSpeakerAllocation)
{
	std::lock_guard<std::mutex> lock(S().m_Mutex);
	S().m_Config.m_bSinkValid = bValid != 0;
	S().m_Config.m_ucSpeakerAllocation = ucSpeakerAllocation;
}

PE_EXPORT void PeControl_SetPictureSize(uint16_t usWidth, uint16_t usHeight)
{
	std::lock_guard<std::mutex> lock(S().m_Mutex);
	S().m_Config.m_usPictureWidth = usWidth;
	S().m_Config.m_usPictureHeight = usHeight;
}

PE_EXPORT void PeControl_SetNoDrain(int bNoDrain)
{
	std::lock_guard<std::mutex> lock(S().m_Mutex);
	S().m_Config.m_bNoDrain = bNoDrain != 0;
}

PE_EXPORT void PeControl_SetConsumeMode(uint32_t uAttribType, EPeConsumeMode eMode)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	if (uAttribType == MV_PE_ATTRIB_TYPE_VIDEO)
		s.m_Config.m_eVideoMode = eMode;
	else if (uAttribType == MV_PE_ATTRIB_TYPE_AUDIO)
		s.m_Config.m_eAudioMode = eMode;
	// Wakes whoever waits on an engine, so that a new mode is noticed now and not at the end of a
	// wait begun under the old one.
	for (auto &[h, engine] : s.m_Engines)
		engine->m_Wake.notify_all();
}

PE_EXPORT int PeControl_SetStatistics(MV_PE_STREAM_HANDLE hStream, const MV_PE_RENDERER_STATISTICS *pRenderer,
                                      const MV_PE_DECODER_STATISTICS *pDecoder)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	// The 0 asks for no particular owning engine; PeControl_PostEvent passes hPE there to tie a
	// source to its engine.
	CStream *pStream = FindOf(s.m_Streams, hStream, 0);
	if (!pStream)
		return -1;
	// The override needs both records. If either is null it is switched off, and the missing
	// record is zeroed.
	pStream->m_bStatsOverride = pRenderer && pDecoder;
	pStream->m_Renderer = pRenderer ? *pRenderer : MV_PE_RENDERER_STATISTICS{};
	pStream->m_Decoder = pDecoder ? *pDecoder : MV_PE_DECODER_STATISTICS{};
	return 0;
}

PE_EXPORT int PeControl_SetHeldSamples(MV_PE_STREAM_HANDLE hStream, uint32_t uSamples)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	CStream *pStream = FindOf(s.m_Streams, hStream, 0);
	if (!pStream)
		return -1;
	pStream->m_uHeldSamples = uSamples;
	return 0;
}

PE_EXPORT int PeControl_SetReportedFree(MV_PE_BUFFER_HANDLE hBuf, uint32_t uFree, int nChecks)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	CBuffer *pBuf = FindOf(s.m_Buffers, hBuf, 0);
	if (!pBuf)
		return -1;
	pBuf->m_uReportedFree = uFree;
	// An nChecks of 0 or less ends an override that is still running.
	pBuf->m_nReportedFreeChecks = nChecks > 0 ? nChecks : 0;
	return 0;
}

PE_EXPORT uint32_t PeControl_Consume(MV_PE_BUFFER_HANDLE hBuf, uint32_t uBytes)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	return ConsumeLocked(s, hBuf, uBytes);
}

PE_EXPORT MV_PE_RESULT PeControl_PostEvent(MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource, uint32_t uEventId,
                                           const void *pData, uint32_t cbData)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	// The source must belong to this very engine, not just exist; 0 skips that test. Handles are
	// checked before the payload, so a bad handle wins when both are wrong.
	if (!FindEngine(s, hPE) || (hSource != 0 && !FindOf(s.m_Sources, hSource, hPE)))
		return MV_PE_ERROR_BAD_HANDLE;
	// A null pData is fine for an event without payload.
	if (cbData && !pData)
		return MV_PE_ERROR_BAD_ARGUMENT;
	QueueEvent(s, hPE, hSource, uEventId, pData, cbData);
	return MV_PE_SUCCESS;
}

// Waits on m_Idle, which lets go of the mutex meanwhile so that the engine threads can deliver. An
// hPE that matches no engine counts as idle and returns 1 at once.
PE_EXPORT int PeControl_WaitEventsDelivered(MV_PE_HANDLE hPE, int nTimeoutMS)
{
	CState &s = S();
	std::unique_lock<std::mutex> lock(s.m_Mutex);
	auto bIdle = [&] {
		for (const auto &[h, engine] : s.m_Engines)
		{
			// An empty queue is not enough: the last event may have been taken off it while its
			// callback is still running.
			if ((hPE == 0 || h == hPE) && (!engine->m_Events.empty() || engine->m_bDispatching))
				return false;
		}
		return true;
	};
	// A negative time-out becomes 0, which makes this a plain check of the present state.
	return s.m_Idle.wait_for(lock, std::chrono::milliseconds(std::max(0, nTimeoutMS)), bIdle) ? 1 : 0;
}

PE_EXPORT int PeControl_IsEventThread(MV_PE_HANDLE hPE)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	CEngine *pEngine = FindEngine(s, hPE);
	return pEngine && pEngine->m_ThreadId == std::this_thread::get_id();
}

PE_EXPORT int PeControl_GetEngineInfo(MV_PE_HANDLE hPE, PeControlEngineInfo *pInfo)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	CEngine *pEngine = FindEngine(s, hPE);
	if (!pEngine || !pInfo)
		return -1;
	*pInfo = pEngine->m_Info;
	// The two start arguments are kept outside m_Info, so they are filled in after the copy, which
	// would overwrite them.
	pInfo->uInitArg1 = pEngine->m_uInitArg1;
	pInfo->uInitArg2 = pEngine->m_uInitArg2;
	return 0;
}

PE_EXPORT int PeControl_GetBufferInfo(MV_PE_BUFFER_HANDLE hBuf, PeControlBufferInfo *pInfo)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	CBuffer *pBuf = FindOf(s.m_Buffers, hBuf, 0);
	if (!pBuf || !pInfo)
		return -1;
	*pInfo = {};
	pInfo->hEngine = pBuf->m_hEngine;
	pInfo->uSize = pBuf->m_uSize;
	pInfo->hAssociated = pBuf->m_hAssociated;
	// The true free space, untouched by PeControl_SetReportedFree: size 1000 with 300 used gives
	// 700.
	pInfo->uFree = pBuf->m_uSize - pBuf->m_uUsed;
	pInfo->ullCommittedBytes = pBuf->m_ullCommitted;
	pInfo->ullConsumedBytes = pBuf->m_ullConsumed;
	pInfo->uCommits = pBuf->m_uCommits;
	pInfo->uFrames = pBuf->m_uFrames;
	pInfo->uViolations = pBuf->m_uViolations;
	pInfo->uLastFrameBytes = pBuf->m_uLastFrameBytes;
	return 0;
}

PE_EXPORT int PeControl_GetCommitCount(MV_PE_BUFFER_HANDLE hBuf)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	CBuffer *pBuf = FindOf(s.m_Buffers, hBuf, 0);
	// Counts the commits still kept, which can be fewer than the uCommits total in
	// PeControlBufferInfo.
	return pBuf ? (int)pBuf->m_Kept.size() : -1;
}

// Index 0 is the oldest commit still kept, so the index of a given commit goes down as older ones
// are discarded.
PE_EXPORT int PeControl_GetCommit(MV_PE_BUFFER_HANDLE hBuf, int nIndex, void *pDst, size_t cbDst)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	CBuffer *pBuf = FindOf(s.m_Buffers, hBuf, 0);
	if (!pBuf || nIndex < 0 || (size_t)nIndex >= pBuf->m_Kept.size())
		return -1;
	const std::vector<uint8_t> &commit = pBuf->m_Kept[nIndex];
	// Copies what fits yet returns the full size: a commit of 188 bytes read into 100 copies 100
	// and returns 188.
	if (pDst)
		memcpy(pDst, commit.data(), std::min(cbDst, commit.size()));
	return (int)commit.size();
}

PE_EXPORT int PeControl_GetStreamInfo(MV_PE_STREAM_HANDLE hStream, PeControlStreamInfo *pInfo)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	CStream *pStream = FindOf(s.m_Streams, hStream, 0);
	if (!pStream || !pInfo)
		return -1;
	// The buffer and the playing flag belong to the source, not the stream. If the source is gone,
	// both are reported as 0 and the call still succeeds.
	CSource *pSource = FindOf(s.m_Sources, pStream->m_hSource, 0);
	*pInfo = {};
	pInfo->hEngine = pStream->m_hEngine;
	pInfo->hSource = pStream->m_hSource;
	pInfo->hBuffer = pSource ? pSource->m_hBuffer : 0;
	pInfo->uType = pStream->m_uType;
	pInfo->bPlaying = pSource && pSource->m_bPlaying;
	memcpy(pInfo->aucAttrib, pStream->m_aucAttrib, sizeof(pInfo->aucAttrib));
	memcpy(pInfo->aucSubRecord, pStream->m_aucSub, sizeof(pInfo->aucSubRecord));
	pInfo->uSampleRate = pStream->m_uSampleRate;
	pInfo->uChannels = pStream->m_uChannels;
	pInfo->uRateNumerator = pStream->m_uRateNum;
	pInfo->uRateDenominator = pStream->m_uRateDen;
	pInfo->iBitRate = pStream->m_iBitRate;
	pInfo->bBitRateSet = pStream->m_bBitRateSet;
	pInfo->uFramesConsumed = pStream->m_uFramesConsumed;
	pInfo->bPictureSizePosted = pStream->m_bPictureSizePosted;
	return 0;
}

PE_EXPORT int PeControl_GetShownLayer(MV_PE_GFX_HANDLE hGfx, PeControlLayerInfo *pInfo)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	CGfx *pGfx = ShownGfx(s, hGfx);
	// With hGfx 0 a null result just means that nothing has been shown, so it gives 0; for a named
	// channel it means an unknown handle.
	if (!pGfx)
		return hGfx ? -1 : 0;
	if (!pGfx->m_bShown)
		return 0;
	if (pInfo)
	{
		const CCel &cel = s.m_Cels[pGfx->m_hShownCel];
		*pInfo = {};
		// ShownGfx returns only a pointer, and a caller who passed 0 does not know the channel, so
		// its handle is found by comparing addresses with the map's own elements.
		for (const auto &[h, gfx] : s.m_Gfx)
		{
			if (&gfx == pGfx)
				pInfo->hGfx = h;
		}
		pInfo->hCel = pGfx->m_hShownCel;
		pInfo->uImageId = cel.m_uImageId;
		pInfo->src = pGfx->m_Src;
		pInfo->dst = pGfx->m_Dst;
		pInfo->uWidth = cel.m_uWidth;
		pInfo->uHeight = cel.m_uHeight;
		pInfo->uPitch = cel.m_uPitch;
		pInfo->nShows = pGfx->m_nShows;
	}
	return 1;
}

PE_EXPORT int PeControl_ReadShownPixels(MV_PE_GFX_HANDLE hGfx, void *pDst, size_t cbDst)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	CGfx *pGfx = ShownGfx(s, hGfx);
	std::vector<uint32_t> pixels;
	uint32_t uWidth = 0, uHeight = 0;
	if (!pGfx || !BSnapshot(s, *pGfx, &pixels, &uWidth, &uHeight))
		return -1;
	// Four bytes a pixel: 1280 x 720 needs 3686400. Unlike PeControl_GetCommit, a smaller buffer
	// gets nothing at all and -1. The width and height come from PeControl_GetShownLayer.
	size_t cb = pixels.size() * sizeof(uint32_t);
	if (!pDst || cbDst < cb)
		return -1;
	memcpy(pDst, pixels.data(), cb);
	return (int)cb;
}

PE_EXPORT int PeControl_WriteShownImage(MV_PE_GFX_HANDLE hGfx, const char *pszPath)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	CGfx *pGfx = ShownGfx(s, hGfx);
	if (!pGfx || !pszPath)
		return -1;
	// The mutex stays held while the file is written, so the image cannot change halfway; engine
	// calls that need it wait until then.
	return BWriteImage(s, *pGfx, pszPath) ? 0 : -1;
}
