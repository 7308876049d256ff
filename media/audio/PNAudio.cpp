// The exported C interface: handle checks, then the objects' own operations.
#include "media/audio/PNAudio.h"

#include <new>

#include "media/audio/PNAudioContext.h"
#include "media/audio/PNAudioInputStream.h"
#include "media/audio/PNAudioLog.h"
#include "media/audio/PNAudioStream.h"

using namespace pnaudio;

// Logs and leaves the calling export when the handle is null. The trailing argument is the value
// to return and is left out in void functions. pszKind must be a string literal, because it is
// joined to its neighbours at compile time, and __func__ yields the name of the export the macro
// is expanded in.
#define CHECK_HANDLE(pHandle, pszKind, ...)                                            \
	do                                                                                 \
	{                                                                                  \
		if (!(pHandle))                                                                \
		{                                                                              \
			Log(k_EPNAudioLogError, "%s: passed NULL " pszKind "\n", __func__);        \
			return __VA_ARGS__;                                                        \
		}                                                                              \
	} while (0)

void PNAudio_SetLogLevel(EPNAudioLog eLevel)
{
	SetLogLevel(eLevel);
}

void PNAudio_SetLogFunction(PNAudioLogFunction pfnLog, void *pContext)
{
	SetLogFunction(pfnLog, pContext);
}

CPNAudioContext *PNAudio_CreateContext(void)
{
	CPNAudioContext *pContext = new (std::nothrow) CPNAudioContext();
	if (!pContext)
		return nullptr;
	if (!pContext->BInit())
	{
		// After a failed BInit the engine handle is 0, so the destructor has no engine to remove.
		delete pContext;
		return nullptr;
	}
	return pContext;
}

int PNAudio_GetSpeakerCount(CPNAudioContext *pContext)
{
	CHECK_HANDLE(pContext, "context", 0);
	return pContext->GetSpeakerCount();
}

CPNAudioStream *PNAudio_CreateStream(CPNAudioContext *pContext, int nSampleRate, int nChannels, int nFrameBytes,
                                     bool bLowLatency)
{
	CHECK_HANDLE(pContext, "context", nullptr);
	return pContext->CreateOutputStream(nSampleRate, nChannels, nFrameBytes, bLowLatency);
}

void *PNAudio_BeginFrame(CPNAudioStream *pStream)
{
	CHECK_HANDLE(pStream, "stream", nullptr);
	return pStream->BeginFrame();
}

void PNAudio_SubmitFrame(CPNAudioStream *pStream)
{
	CHECK_HANDLE(pStream, "stream");
	pStream->SubmitFrame();
}

int PNAudio_GetQueuedAudioSamples(CPNAudioStream *pStream)
{
	CHECK_HANDLE(pStream, "stream", 0);
	return pStream->GetQueuedAudioSamples();
}

void PNAudio_FreeStream(void *pStream)
{
	CHECK_HANDLE(pStream, "stream");
	// Takes void because both stream kinds come here. The pointer is only looked up as a key and
	// is not dereferenced, so an unknown address is refused without reading its memory.
	CPNAudioStreamBase *pBase = CPNAudioContext::FindStream(pStream);
	if (!pBase)
	{
		Log(k_EPNAudioLogError, "%s: %p is no stream of this library\n", __func__, pStream);
		return;
	}
	// The stream knows the context that made it, so it leaves the right list without the caller
	// naming a context.
	pBase->GetContext()->FreeStream(pBase);
}

void PNAudio_FreeContext(CPNAudioContext *pContext)
{
	// No handle check is needed, as deleting null does nothing. Streams still on the context are
	// deleted with it, so their handles must not be used afterwards.
	delete pContext;
}

CPNAudioInputStream *PNAudio_CreateInputStream(CPNAudioContext *pContext,
                                               PNAudioInputStreamChangedFunction pfnChanged,
                                               PNAudioInputStreamDataFunction pfnData, void *pUser)
{
	CHECK_HANDLE(pContext, "context", nullptr);
	return pContext->CreateInputStream(pfnChanged, pfnData, pUser);
}
