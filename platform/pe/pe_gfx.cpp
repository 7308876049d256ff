// Graphics channel, cels, the shown layer, shared memory blocks and the overlay image file.
#include <png.h>

#include <cstdlib>
#include <cstring>

#include "platform/pe/pe_core.h"

namespace pe {

namespace {

// Each block's physical address is made from its handle: handle 3 gives 0x40000000 + 3 * 0x100000
// = 0x40300000. Different handles therefore give different start addresses, which lets
// FindShmByPhys get back from an address to its block.
constexpr uintptr_t k_uPhysBase = 0x40000000u;
constexpr uintptr_t k_uPhysStride = 0x100000u;

// Compares start addresses only, so an address inside a block finds nothing. *phShm is written
// only on a hit. The returned pointer refers to the map's own entry and must not be used once that
// block is freed.
CShm *FindShmByPhys(CState &s, uintptr_t uPhys, MV_SHM_HANDLE *phShm)
{
	for (auto &[h, shm] : s.m_Shm)
	{
		if (shm.m_uPhys == uPhys)
		{
			*phShm = h;
			return &shm;
		}
	}
	return nullptr;
}

// Id 0 stands for no image, so it is refused before any cel is compared with it. The ids searched
// here are the ones that MV_PE_GFX_SetCelInfo hands out.
CCel *FindCelByImage(CState &s, uint32_t uImageId, MV_PE_CEL_HANDLE *phCel)
{
	if (uImageId == 0)
		return nullptr;
	for (auto &[h, cel] : s.m_Cels)
	{
		if (cel.m_uImageId == uImageId)
		{
			*phCel = h;
			return &cel;
		}
	}
	return nullptr;
}

bool BEndsWith(const std::string &s, const char *pszEnd)
{
	size_t n = strlen(pszEnd);
	// The length test comes first, since a name shorter than the ending would make the pointer
	// start before the text. For "shot.PPM" and ".ppm" the comparison starts at offset 4 and
	// ignores case.
	return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, pszEnd) == 0;
}

// A graphics channel whose engine is still there.
CGfx *LiveGfx(CState &s, MV_PE_GFX_HANDLE hGfx)
{
	CGfx *pGfx = FindOf(s.m_Gfx, hGfx, 0);
	// Graphics calls get no engine handle, so the engine recorded by MV_PE_GFX_Open is looked up
	// here. A channel whose engine has gone counts as an unknown handle.
	return pGfx && FindEngine(s, pGfx->m_hEngine) ? pGfx : nullptr;
}

// The owner is compared as well as the handle, so one channel cannot change or destroy a cel of
// another. Both failures give null, which callers report as a bad handle.
CCel *CelOf(CState &s, MV_PE_GFX_HANDLE hGfx, MV_PE_CEL_HANDLE hCel)
{
	CCel *pCel = Find(s.m_Cels, hCel);
	return pCel && pCel->m_hGfx == hGfx ? pCel : nullptr;
}

// Tests the extent only. ShowImage checks the position of the source rectangle itself, and a
// destination may start at negative coordinates.
bool BCheckRect(const MV_PE_RECT *p)
{
	return p && p->sWidth > 0 && p->sHeight > 0;
}

// Common last step of MV_PE_GFX_DispImg and MV_PE_GFX_CommitLayer. Every check comes before the
// first change, so a refused request leaves the current image on screen.
MV_PE_RESULT ShowImage(CState &s, MV_PE_GFX_HANDLE hGfx, CGfx &gfx, uint32_t uImageId, const MV_PE_RECT *pSrc,
                       const MV_PE_RECT *pDst)
{
	MV_PE_CEL_HANDLE hCel = 0;
	CCel *pCel = FindCelByImage(s, uImageId, &hCel);
	// CommitLayer takes the channel and the image id separately, so the id may name an image of
	// another channel; that is refused here.
	if (!pCel || pCel->m_hGfx != hGfx)
		return MV_PE_ERROR_BAD_HANDLE;
	// PePrivate_ShmFree leaves m_bInfoSet true and sets the cel's block to -1, so the block must
	// be looked up too. Without that a cel whose memory was freed could be shown.
	if (!pCel->m_bInfoSet || s.m_Shm.find(pCel->m_hShm) == s.m_Shm.end())
		return MV_PE_ERROR_STATE;
	// The 16-bit fields are added as int, so the sums cannot overflow, and the tests for negative
	// values before them keep the casts to unsigned correct. On a cel 1280 wide, sX 640 with
	// sWidth 640 ends at 1280 and passes; sX 641 is refused. The destination is not compared with
	// the output size.
	if (!BCheckRect(pSrc) || !BCheckRect(pDst) || pSrc->sX < 0 || pSrc->sY < 0 ||
	    (uint32_t)(pSrc->sX + pSrc->sWidth) > pCel->m_uWidth || (uint32_t)(pSrc->sY + pSrc->sHeight) > pCel->m_uHeight)
		return MV_PE_ERROR_BAD_ARGUMENT;
	// The display has one graphics plane: the image replaces what any channel showed.
	for (auto &[h, other] : s.m_Gfx)
		HideLayer(s, other);
	// Must follow the loop: the loop also hides this same channel if it was showing something,
	// which clears m_bShown and m_hShownCel. It is also the moment when the replaced image goes to
	// the overlay file.
	gfx.m_bShown = true;
	gfx.m_hShownCel = hCel;
	gfx.m_Src = *pSrc;
	gfx.m_Dst = *pDst;
	// A later show gets a higher number, by which ShownGfx picks the newest image.
	gfx.m_ullShowSeq = ++s.m_ullShowSeq;
	gfx.m_nShows++;
	return MV_PE_SUCCESS;
}

std::string RectText(const MV_PE_RECT *p)
{
	return p ? Format("{%d, %d, %d, %d}", p->sX, p->sY, p->sWidth, p->sHeight) : std::string("null");
}

} // namespace

// The shown image's pixels as rows of width 32-bit words, or false when unreadable.
bool BSnapshot(CState &s, const CGfx &gfx, std::vector<uint32_t> *pPixels, uint32_t *puWidth, uint32_t *puHeight)
{
	// None of the false returns touches the output arguments.
	if (!gfx.m_bShown)
		return false;
	auto itCel = s.m_Cels.find(gfx.m_hShownCel);
	if (itCel == s.m_Cels.end())
		return false;
	const CCel &cel = itCel->second;
	auto itShm = s.m_Shm.find(cel.m_hShm);
	if (itShm == s.m_Shm.end())
		return false;
	// The copy is packed: padding at the end of a row is dropped. With width 100 and pitch 512,
	// row 2 is read from byte 1024 and stored from word 200.
	pPixels->resize((size_t)cel.m_uWidth * cel.m_uHeight);
	// No bounds are checked while copying. MV_PE_GFX_SetCelInfo has made sure that pitch times
	// height fits the block, and freeing a block detaches it from its cels.
	const uint8_t *pBase = (const uint8_t *)itShm->second.m_pMem;
	for (uint32_t y = 0; y < cel.m_uHeight; y++)
		memcpy(pPixels->data() + (size_t)y * cel.m_uWidth, pBase + (size_t)y * cel.m_uPitch, cel.m_uWidth * 4u);
	*puWidth = cel.m_uWidth;
	*puHeight = cel.m_uHeight;
	return true;
}

// The file name's ending picks the format: .ppm in any case gives a PPM file, everything else a
// PNG. The snapshot is taken first, so an unreadable image leaves an existing file as it was.
bool BWriteImage(CState &s, const CGfx &gfx, const char *pszPath)
{
	std::vector<uint32_t> pixels;
	uint32_t uWidth = 0, uHeight = 0;
	if (!BSnapshot(s, gfx, &pixels, &uWidth, &uHeight))
		return false;
	std::string sPath = pszPath;
	if (BEndsWith(sPath, ".ppm"))
	{
		// The e flag closes the file in a program started by exec, so a child process does not
		// inherit it.
		FILE *f = fopen(pszPath, "wbe");
		if (!f)
			return false;
		fprintf(f, "P6\n%u %u\n255\n", uWidth, uHeight);
		for (uint32_t px : pixels)
		{
			// PPM has no alpha, so the top byte is dropped: 0x80FF4020 becomes FF 40 20.
			uint8_t rgb[3] = { (uint8_t)(px >> 16), (uint8_t)(px >> 8), (uint8_t)px };
			fwrite(rgb, 1, 3, f);
		}
		// Closing flushes what stdio still buffers, so a failure of that last write also gives
		// false.
		return fclose(f) == 0;
	}
	// 0xAARRGGBB words, written as bytes in memory order.
	std::vector<uint8_t> bytes(pixels.size() * 4);
	for (size_t i = 0; i < pixels.size(); i++)
	{
		// PNG_FORMAT_RGBA wants the bytes in the order red, green, blue, alpha: 0x80FF4020 becomes
		// FF 40 20 80. Shifting the word gives this order whatever the byte order of the machine.
		bytes[i * 4 + 0] = (uint8_t)(pixels[i] >> 16);
		bytes[i * 4 + 1] = (uint8_t)(pixels[i] >> 8);
		bytes[i * 4 + 2] = (uint8_t)pixels[i];
		bytes[i * 4 + 3] = (uint8_t)(pixels[i] >> 24);
	}
	return BWritePNG(pszPath, bytes.data(), uWidth, uHeight);
}

// pRGBA must hold uWidth * uHeight * 4 bytes, top row first and without padding between rows; it
// stays the caller's.
bool BWritePNG(const char *pszPath, const uint8_t *pRGBA, uint32_t uWidth, uint32_t uHeight)
{
	png_image image;
	// libpng's simplified interface needs the structure zeroed and its version set before use.
	memset(&image, 0, sizeof(image));
	image.version = PNG_IMAGE_VERSION;
	image.width = uWidth;
	image.height = uHeight;
	image.format = PNG_FORMAT_RGBA;
	// The data is 8 bits per component already, so no conversion is asked for. The row stride
	// counts components: 1280 pixels give 5120.
	bool bOk = png_image_write_to_file(&image, pszPath, 0, pRGBA, (png_int_32)(uWidth * 4), nullptr) != 0;
	png_image_free(&image);
	return bOk;
}

// Call this while the cel and its memory still exist, because the overlay file is written from
// them. A channel that shows nothing returns at once, so hiding twice does not write the file
// twice.
void HideLayer(CState &s, CGfx &gfx)
{
	if (!gfx.m_bShown)
		return;
	// Comes before the fields are cleared, since BSnapshot needs both of them. Each hidden image
	// goes to the same path, so the file ends up holding the last one. A failed write is reported,
	// but the layer is hidden all the same.
	if (!s.m_Config.m_sOverlayImage.empty() && !BWriteImage(s, gfx, s.m_Config.m_sOverlayImage.c_str()))
		Complain("cannot write the overlay image %s", s.m_Config.m_sOverlayImage.c_str());
	gfx.m_bShown = false;
	gfx.m_hShownCel = 0;
}

void HideEngineLayers(CState &s, MV_PE_HANDLE hPE)
{
	for (auto &[h, gfx] : s.m_Gfx)
	{
		if (gfx.m_hEngine == hPE)
			HideLayer(s, gfx);
	}
}

// A non-zero handle returns that channel even if it shows nothing, so the caller must still look
// at m_bShown. Handle 0 asks for the most recently shown channel and gives null when the screen is
// empty.
CGfx *ShownGfx(CState &s, MV_PE_GFX_HANDLE hGfx)
{
	if (hGfx != 0)
		return FindOf(s.m_Gfx, hGfx, 0);
	CGfx *pBest = nullptr;
	for (auto &[h, gfx] : s.m_Gfx)
	{
		if (gfx.m_bShown && (!pBest || gfx.m_ullShowSeq > pBest->m_ullShowSeq))
			pBest = &gfx;
	}
	return pBest;
}

} // namespace pe

using namespace pe;

PE_EXPORT MV_PE_RESULT MV_PE_GFX_Open(MV_PE_HANDLE hPE, uint32_t uChannel, const char *pszName, MV_PE_GFX_HANDLE *phGfx)
{
	// The call object takes the process-wide mutex and holds it until the function returns, so the
	// lookups and changes below are one step to other threads. A null name is replaced because %s
	// may not be given null.
	CCall call("MV_PE_GFX_Open", "%u, %u, \"%s\", %s", hPE, uChannel, pszName ? pszName : "(null)", Ptr(phGfx));
	// An injected failure returns before any check or change, so the call has no other effect than
	// its log entry.
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	if (!FindEngine(s, hPE))
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (!phGfx || !pszName)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	if (uChannel != MV_PE_CHANNEL_GRAPHICS)
		return call.Result(MV_PE_ERROR_UNSUPPORTED);
	// Taken after all checks, so a refused open uses up no handle. The map entry is created by the
	// index on the next line.
	uint32_t h = NewHandle(s);
	CGfx &gfx = s.m_Gfx[h];
	gfx.m_hEngine = hPE;
	gfx.m_uChannel = uChannel;
	gfx.m_sName = pszName;
	*phGfx = h;
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_GFX_Close(MV_PE_GFX_HANDLE hGfx)
{
	CCall call("MV_PE_GFX_Close", "%u", hGfx);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CGfx *pGfx = LiveGfx(s, hGfx);
	if (!pGfx)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// Must precede the erase: the channel's record says which cel is on screen, and the overlay
	// file is written from it.
	HideLayer(s, *pGfx);
	s.m_Gfx.erase(hGfx);
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_GFX_CreateCel(MV_PE_GFX_HANDLE hGfx, int32_t iFormat, uint32_t uFlags, uint32_t uSize,
                                           MV_PE_CEL_HANDLE *phCel)
{
	CCall call("MV_PE_GFX_CreateCel", "%u, %d, %u, %u, %s", hGfx, iFormat, uFlags, uSize, Ptr(phCel));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CGfx *pGfx = LiveGfx(s, hGfx);
	if (!pGfx)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// 0x050002D0 splits into 0x0500 = 1280 wide and 0x02D0 = 720 high. Neither can exceed 65535,
	// so width * 4 fits 32 bits in the later checks.
	uint32_t uWidth = uSize >> 16, uHeight = uSize & 0xffff;
	if (!phCel || uWidth == 0 || uHeight == 0)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	// The new cel has a size but no pixel memory. It cannot be shown until MV_PE_GFX_SetCelInfo
	// ties it to a block and gives it an image id.
	uint32_t h = NewHandle(s);
	CCel &cel = s.m_Cels[h];
	cel.m_hGfx = hGfx;
	cel.m_iFormat = iFormat;
	cel.m_uFlags = uFlags;
	cel.m_uWidth = uWidth;
	cel.m_uHeight = uHeight;
	*phCel = h;
	return call.Result(MV_PE_SUCCESS);
}

// Uses only the address, pitch and size of the record; the other fields go no further than the
// call log. The cel keeps the width, height, format and flags it was created with.
PE_EXPORT MV_PE_RESULT MV_PE_GFX_SetCelInfo(MV_PE_GFX_HANDLE hGfx, MV_PE_CEL_HANDLE hCel, MV_PE_CEL_INFO info)
{
	CCall call("MV_PE_GFX_SetCelInfo", "%u, %u, {%u, 0x%llx, %u, %u, %u, %u, %u, %u, %u}", hGfx, hCel, info.uShmHandle,
	          (unsigned long long)info.uAddress, info.uWidth, info.uHeight, info.uSize, info.uPitch, info.uFormat,
	          info.uImageId, info.uFlags);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CGfx *pGfx = LiveGfx(s, hGfx);
	CCel *pCel = pGfx ? CelOf(s, hGfx, hCel) : nullptr;
	if (!pCel)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	MV_SHM_HANDLE hShm = -1;
	CShm *pShm = FindShmByPhys(s, info.uAddress, &hShm);
	if (!pShm)
	{
		Complain("MV_PE_GFX_SetCelInfo: 0x%llx is no shared memory block", (unsigned long long)info.uAddress);
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	}
	// A 1280x720 cel needs a pitch of at least 5120 and, at that pitch, 5120 * 720 = 3686400
	// bytes. The product is taken in 64 bits because a large pitch could wrap in 32 and pass.
	// BSnapshot relies on these limits.
	if (info.uPitch < pCel->m_uWidth * 4u || (uint64_t)info.uPitch * pCel->m_uHeight > info.uSize ||
	    info.uSize > pShm->m_cbSize)
	{
		Complain("MV_PE_GFX_SetCelInfo: pitch %u and size %u do not fit a %ux%u cel in a %zu-byte block", info.uPitch,
		         info.uSize, pCel->m_uWidth, pCel->m_uHeight, pShm->m_cbSize);
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	}
	pCel->m_hShm = hShm;
	pCel->m_uPitch = info.uPitch;
	pCel->m_uSize = info.uSize;
	// The id is handed out once. A later call may move the cel to another block, and the id the
	// caller already holds still names it.
	if (!pCel->m_bInfoSet)
		pCel->m_uImageId = NewHandle(s);
	pCel->m_bInfoSet = true;
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_GFX_GetCelInfo(MV_PE_GFX_HANDLE hGfx, MV_PE_CEL_HANDLE hCel, MV_PE_CEL_INFO *pInfo)
{
	CCall call("MV_PE_GFX_GetCelInfo", "%u, %u, %s", hGfx, hCel, Ptr(pInfo));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CGfx *pGfx = LiveGfx(s, hGfx);
	CCel *pCel = pGfx ? CelOf(s, hGfx, hCel) : nullptr;
	if (!pCel)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (!pInfo)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	if (!pCel->m_bInfoSet)
		return call.Result(MV_PE_ERROR_STATE);
	// The block may have been freed since the info was set. The handle then comes back as
	// 0xffffffff and the address as 0, while the other fields keep their values.
	auto itShm = s.m_Shm.find(pCel->m_hShm);
	*pInfo = {};
	pInfo->uShmHandle = (uint32_t)pCel->m_hShm;
	pInfo->uAddress = itShm != s.m_Shm.end() ? itShm->second.m_uPhys : 0;
	pInfo->uWidth = pCel->m_uWidth;
	pInfo->uHeight = pCel->m_uHeight;
	pInfo->uSize = pCel->m_uSize;
	pInfo->uPitch = pCel->m_uPitch;
	pInfo->uFormat = (uint32_t)pCel->m_iFormat;
	pInfo->uImageId = pCel->m_uImageId;
	pInfo->uFlags = pCel->m_uFlags;
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_GFX_DispImg(MV_PE_HANDLE hPE, uint32_t uImageId, const MV_PE_RECT *pSrc,
                                         const MV_PE_RECT *pDst, uint32_t uChannel, uint32_t uArg6, uint32_t uArg7)
{
	// The texts from RectText are temporaries that last until the end of this statement; the
	// constructor has formatted them into its own string by then.
	CCall call("MV_PE_GFX_DispImg", "%u, %u, %s, %s, %u, %u, %u", hPE, uImageId, RectText(pSrc).c_str(), RectText(pDst).c_str(), uChannel,
	          uArg6, uArg7);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	if (!FindEngine(s, hPE))
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	MV_PE_CEL_HANDLE hCel = 0;
	CCel *pCel = FindCelByImage(s, uImageId, &hCel);
	// The caller names only an image, so the way leads from the image to its cel and on to the
	// cel's channel, which is looked up with hPE as its engine.
	CGfx *pGfx = pCel ? FindOf(s.m_Gfx, pCel->m_hGfx, hPE) : nullptr;
	if (!pGfx)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (pGfx->m_uChannel != uChannel)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	return call.Result(ShowImage(s, pCel->m_hGfx, *pGfx, uImageId, pSrc, pDst));
}

PE_EXPORT MV_PE_RESULT MV_PE_GFX_CommitLayer(MV_PE_GFX_HANDLE hGfx, uint32_t uImageId, const MV_PE_RECT *pSrc,
                                             const MV_PE_RECT *pDst, uint32_t uFlags)
{
	CCall call("MV_PE_GFX_CommitLayer", "%u, %u, %s, %s, %u", hGfx, uImageId, RectText(pSrc).c_str(), RectText(pDst).c_str(), uFlags);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CGfx *pGfx = LiveGfx(s, hGfx);
	if (!pGfx)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// Handled before ShowImage, so the rectangles may be null when the caller only wants the image
	// gone.
	if (uImageId == 0)
	{
		HideLayer(s, *pGfx);
		return call.Result(MV_PE_SUCCESS);
	}
	return call.Result(ShowImage(s, hGfx, *pGfx, uImageId, pSrc, pDst));
}

PE_EXPORT MV_PE_RESULT MV_PE_GFX_DestroyObject(MV_PE_GFX_HANDLE hGfx, MV_PE_CEL_HANDLE hCel)
{
	CCall call("MV_PE_GFX_DestroyObject", "%u, %u", hGfx, hCel);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CGfx *pGfx = LiveGfx(s, hGfx);
	CCel *pCel = pGfx ? CelOf(s, hGfx, hCel) : nullptr;
	if (!pCel)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// Hidden while the cel is still in the map, or the overlay file could not be written. Looking
	// at this channel is enough, as ShowImage lets a channel show only its own cels. The pixel
	// block stays allocated until it is freed by its own handle.
	if (pGfx->m_bShown && pGfx->m_hShownCel == hCel)
		HideLayer(s, *pGfx);
	s.m_Cels.erase(hCel);
	return call.Result(MV_PE_SUCCESS);
}

// ---- Shared memory (libshm forwards here) ----

PE_EXPORT int PePrivate_ShmInit(void)
{
	CCall call("MV_SHM_Init", "%s", "");
	return (int)call.Result(0);
}

PE_EXPORT MV_SHM_HANDLE PePrivate_ShmMalloc(size_t uiSize, size_t uiAlign)
{
	CCall call("MV_SHM_Malloc", "%zu, %zu", uiSize, uiAlign);
	bool bFault = call.BFault();
	void *pMem = nullptr;
	// posix_memalign wants a multiple of the pointer size, so smaller values are raised: with
	// 8-byte pointers, 0 and 4 become 8.
	size_t uAlign = uiAlign < sizeof(void *) ? sizeof(void *) : uiAlign;
	// The allocation is the last condition, so nothing is allocated when an earlier one fails. The
	// bit test refuses alignments that are no power of two: 48 & 47 is 32. Zero passes it.
	if (bFault || uiSize == 0 || (uiAlign & (uiAlign - 1)) != 0 || posix_memalign(&pMem, uAlign, uiSize) != 0)
	{
		call.Result((uint32_t)-1);
		return -1;
	}
	CState &s = call.m_State;
	// NewHandle stays within 31 bits, so the handle is positive as an int and cannot be taken for
	// the failure value -1.
	int h = (int)NewHandle(s);
	CShm &shm = s.m_Shm[h];
	shm.m_pMem = pMem;
	shm.m_cbSize = uiSize;
	shm.m_uPhys = k_uPhysBase + (uintptr_t)h * k_uPhysStride;
	call.Result((uint32_t)h);
	return h;
}

PE_EXPORT int PePrivate_ShmFree(MV_SHM_HANDLE hShm)
{
	CCall call("MV_SHM_Free", "%d", hShm);
	if (call.BFault())
		return (int)call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	auto it = s.m_Shm.find(hShm);
	if (it == s.m_Shm.end())
		return (int)call.Result(MV_PE_ERROR_BAD_HANDLE);
	// The engine must not scan freed memory: an image on it leaves the screen.
	for (auto &[h, gfx] : s.m_Gfx)
	{
		auto itCel = s.m_Cels.find(gfx.m_hShownCel);
		// A channel that shows nothing may find no cel, so the iterator is tested before it is
		// used.
		if (gfx.m_bShown && itCel != s.m_Cels.end() && itCel->second.m_hShm == hShm)
		{
			Complain("MV_SHM_Free: block %d is still on screen; taken off", hShm);
			HideLayer(s, gfx);
		}
	}
	// Detached cels keep their image id. Showing one gives MV_PE_ERROR_STATE until
	// MV_PE_GFX_SetCelInfo gives it a new block.
	for (auto &[h, cel] : s.m_Cels)
	{
		if (cel.m_hShm == hShm)
			cel.m_hShm = -1;
	}
	// Comes last, because hiding a layer above may still read these pixels for the overlay file.
	free(it->second.m_pMem);
	s.m_Shm.erase(it);
	return (int)call.Result(MV_PE_SUCCESS);
}

PE_EXPORT uintptr_t PePrivate_ShmGetPhys(MV_SHM_HANDLE hShm)
{
	CCall call("MV_SHM_GetCachePhysAddr", "%d", hShm);
	auto it = call.m_State.m_Shm.find(hShm);
	// Both an injected failure and an unknown handle give 0, as the return value has no room for
	// an error code.
	uintptr_t u = (call.BFault() || it == call.m_State.m_Shm.end()) ? 0 : it->second.m_uPhys;
	call.NoResult();
	return u;
}

// The caller draws straight into this memory, and BSnapshot reads whatever is there at that
// moment. The pointer is good until the block is freed.
PE_EXPORT void *PePrivate_ShmGetVirt(MV_SHM_HANDLE hShm)
{
	CCall call("MV_SHM_GetCacheVirtAddr", "%d", hShm);
	auto it = call.m_State.m_Shm.find(hShm);
	void *p = (call.BFault() || it == call.m_State.m_Shm.end()) ? nullptr : it->second.m_pMem;
	call.NoResult();
	return p;
}
