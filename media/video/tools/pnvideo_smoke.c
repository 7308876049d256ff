/* Smoke run of libPNVideo on the software engine: a context, a decode stream fed with a few
 * frames, a 1280x256 overlay with a test picture, then everything freed.
 * Usage: pnvideo_smoke [overlay.png]  (the image is written when the overlay leaves the screen)
 * Exit status 0 when the engine saw every frame and nothing is left open. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "media/video/PNVideo.h"
#include "platform/pe/pe_control.h"

static void SmokeLog(void *pContext, EPNVideoLog eLevel, const char *pszMessage)
{
	(void)pContext;
	fprintf(stderr, "[pnvideo %d] %s", (int)eLevel, pszMessage);
}

static uint32_t Argb(unsigned a, unsigned r, unsigned g, unsigned b)
{
	return (uint32_t)a << 24 | (uint32_t)r << 16 | (uint32_t)g << 8 | (uint32_t)b;
}

/* A colour-bar test card: eight bars over the top, a grey ramp below, a white frame. */
static void DrawTestCard(uint32_t *pPixels, int nPitch, int nWidth, int nHeight)
{
	static const uint32_t k_rguBars[8] = { 0xFFFFFFFFu, 0xFFFFFF00u, 0xFF00FFFFu, 0xFF00FF00u,
	                                       0xFFFF00FFu, 0xFFFF0000u, 0xFF0000FFu, 0xFF000000u };
	for (int y = 0; y < nHeight; y++)
	{
		uint32_t *pRow = (uint32_t *)((uint8_t *)pPixels + (size_t)y * (size_t)nPitch);
		for (int x = 0; x < nWidth; x++)
		{
			uint32_t u;
			if (x < 4 || y < 4 || x >= nWidth - 4 || y >= nHeight - 4)
				u = 0xFFFFFFFFu;
			else if (y < nHeight * 2 / 3)
				u = k_rguBars[x * 8 / nWidth];
			else
			{
				unsigned v = (unsigned)(x * 255 / (nWidth - 1));
				u = Argb(0xFF, v, v, v);
			}
			pRow[x] = u;
		}
	}
}

int main(int argc, char **argv)
{
	char szRoot[] = "/tmp/pnvideo_smoke.XXXXXX";
	int bOwnRoot = 0;
	int nFailures = 0;

	setenv("SDL_VIDEODRIVER", "dummy", 0);
	if (argc > 1)
		setenv("PONTIS_PE_OVERLAY_IMAGE", argv[1], 1);
	if (!getenv("PONTIS_ROOT"))
	{
		if (!mkdtemp(szRoot))
		{
			perror("mkdtemp");
			return 1;
		}
		setenv("PONTIS_ROOT", szRoot, 1);
		bOwnRoot = 1;
	}
	PeControl_Reset(); /* takes the settings above */

	PNVideo_SetLogLevel(k_EPNVideoLogInfo);
	PNVideo_SetLogFunction(SmokeLog, NULL);

	CPNVideoContext *pContext = PNVideo_CreateContext();
	if (!pContext)
	{
		fprintf(stderr, "PNVideo_CreateContext failed\n");
		return 1;
	}
	int nDisplayWidth = 0, nDisplayHeight = 0;
	PNVideo_GetDisplayResolution(pContext, &nDisplayWidth, &nDisplayHeight);
	printf("display %dx%d\n", nDisplayWidth, nDisplayHeight);

	/* Decode stream: a few frames of growing size, written in two pieces each. */
	CPNVideoStream *pStream = PNVideo_CreateStream(pContext, k_EPNVideoFormatH264, true);
	const int k_nFrames = 12;
	int nSubmitted = 0;
	if (!pStream)
	{
		fprintf(stderr, "PNVideo_CreateStream failed\n");
		nFailures++;
	}
	else
	{
		PNVideo_SetStreamVideoTransferMatrix(pStream, k_EPNVideoTransferMatrix1);
		PNVideo_SetStreamTargetFramerate(pStream, 60, 1);
		static uint8_t s_rgubFrame[40000];
		for (int i = 0; i < k_nFrames; i++)
		{
			int cbFrame = 1000 + i * 3000;
			memset(s_rgubFrame, 0x10 + i, (size_t)cbFrame);
			s_rgubFrame[0] = 0;
			s_rgubFrame[1] = 0;
			s_rgubFrame[2] = 1;
			if (PNVideo_BeginFrame(pStream, cbFrame) == 0 &&
			    PNVideo_WriteFrameData(pStream, s_rgubFrame, cbFrame / 2) == 0 &&
			    PNVideo_WriteFrameData(pStream, s_rgubFrame + cbFrame / 2, cbFrame - cbFrame / 2) == 0 &&
			    PNVideo_SubmitFrame(pStream) == 0)
				nSubmitted++;
		}
		PeControl_WaitEventsDelivered(0, 2000);
		int nWidth = 0, nHeight = 0;
		PNVideo_GetStreamResolution(pStream, &nWidth, &nHeight);
		uint32_t hBuffer = 0;
		PeControlBufferInfo info;
		memset(&info, 0, sizeof(info));
		/* The first buffer the engine lists is the stream's main input buffer. */
		if (PeControl_ListObjects(k_EPeObjectBuffer, &hBuffer, 1) >= 1)
			PeControl_GetBufferInfo(hBuffer, &info);
		printf("frames submitted %d of %d; engine saw %u frames, %u violations; picture %dx%d\n", nSubmitted,
		       k_nFrames, info.uFrames, info.uViolations, nWidth, nHeight);
		if (nSubmitted != k_nFrames || info.uFrames != (uint32_t)k_nFrames || info.uViolations != 0 || nWidth == 0)
			nFailures++;
	}

	/* Overlay along the bottom of the screen, as the client's statistics overlay. */
	CPNVideoOverlay *pOverlay = PNVideo_CreateOverlay(pContext, 1280, 256);
	if (!pOverlay)
	{
		fprintf(stderr, "PNVideo_CreateOverlay failed\n");
		nFailures++;
	}
	else
	{
		uint32_t *pPixels = NULL;
		int nPitch = 0;
		PNVideo_GetOverlayPixels(pOverlay, &pPixels, &nPitch);
		float flFraction = 256.0f * ((float)nDisplayWidth / 1280.0f) / (float)nDisplayHeight;
		PNVideo_SetOverlayDisplayArea(pOverlay, 0.0f, 1.0f - flFraction, 1.0f, flFraction);
		if (pPixels)
			DrawTestCard(pPixels, nPitch, 1280, 256);
		PNVideo_ShowOverlay(pOverlay);
		PeControlLayerInfo layer;
		memset(&layer, 0, sizeof(layer));
		if (PeControl_GetShownLayer(0, &layer) == 1)
			printf("overlay shown at %d,%d %dx%d, pitch %d\n", layer.dst.sX, layer.dst.sY, layer.dst.sWidth,
			       layer.dst.sHeight, nPitch);
		else
		{
			fprintf(stderr, "overlay not on screen\n");
			nFailures++;
		}
		PNVideo_HideOverlay(pOverlay);
		PNVideo_FreeOverlay(pOverlay);
	}

	PNVideo_FreeStream(pStream);
	PNVideo_FreeContext(pContext);
	int nOpen = PeControl_OpenCount(k_EPeObjectKindCount);
	printf("objects open: %d\n", nOpen);
	if (nOpen != 0)
		nFailures++;
	if (argc > 1)
		printf("overlay image: %s\n", argv[1]);

	if (bOwnRoot)
		rmdir(szRoot);
	printf(nFailures ? "FAILED\n" : "OK\n");
	return nFailures ? 1 : 0;
}
