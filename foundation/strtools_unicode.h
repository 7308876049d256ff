#pragma once
// UTF-16 and UTF-32 to UTF-8 conversion with a caller-chosen policy for bad input and full buffers.
#include "foundation/basetypes.h"

typedef char16_t uchar16;
typedef uint32 uchar32;

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32");

// Bit flags; 0 replaces each invalid sequence with '?'.
enum EStringConvertErrorPolicy
{
	k_EStringConvertErrorPolicyReplace = 0,
	k_EStringConvertErrorPolicySkip = 1,           // drop invalid sequences (wins over Fail)
	k_EStringConvertErrorPolicyFail = 2,           // invalid input empties the output, result 0
	k_EStringConvertErrorPolicyAssert = 4,         // for callers; the converters ignore it
	k_EStringConvertErrorPolicyReturnNeeded = 8,   // a full buffer returns the size the whole text needs
};

inline EStringConvertErrorPolicy operator|(EStringConvertErrorPolicy a, EStringConvertErrorPolicy b)
{
	return static_cast<EStringConvertErrorPolicy>(static_cast<int>(a) | static_cast<int>(b));
}

bool D_IsValidUChar32(uchar32 uch);
int D_UChar32ToUTF8Len(uchar32 uch);
// Writes 1 to 4 bytes, no validity check; returns the count.
int D_UChar32ToUTF8(uchar32 uch, char *pOut);
// Decodes one code point; returns the units consumed (1 or 2). Invalid input gives '?' and *pbError.
int D_UTF16ToUChar32(const uchar16 *pIn, uchar32 &uch, bool &bError);

// Return the bytes written including the NUL; with a null output, the size needed.
int32 D_UTF16ToUTF8(const uchar16 *pIn, char *pOut, int32 cubDestSize, EStringConvertErrorPolicy ePolicy);
int32 D_UTF32ToUTF8(const wchar_t *pIn, char *pOut, int32 cubDestSize, EStringConvertErrorPolicy ePolicy);
