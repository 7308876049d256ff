/* The public header compiles as C and its exports can be called from C. */
#include "media/video/PNVideo.h"

int PNVideoTest_CallFromC(void)
{
	int nWidth = -1, nHeight = -1;
	PNVideo_SetLogLevel(k_EPNVideoLogError);
	PNVideo_FreeContext(0);
	PNVideo_GetDisplayResolution((CPNVideoContext *)0, &nWidth, &nHeight);
	return nWidth + nHeight + PNVideo_SubmitFrame((CPNVideoStream *)0);
}
