/*
 * Turns zero-terminated UTF-16 or 32-bit wide text into UTF-8, one code point at a time. Both
 * public converters run through UnicodeConvertT, which takes its decoder and encoder as template
 * types, so the rules for buffers and errors exist once. Each pass decodes, asks for the encoded
 * length, checks the room and then writes. UnicodeSizeNeededT does the same walk without writing,
 * for a null output or for the rest of a text that did not fit.
 */
#include "foundation/strtools_unicode.h"

#include "foundation/dbg.h"

static const uchar32 k_uchReplacement = '?';

bool D_IsValidUChar32(uchar32 uch)
{
	// Masking with 0xFFFE drops the lowest bit, so 0xFFFE, 0xFFFF, 0x1FFFE and 0x1FFFF all match
	// the same test for the two noncharacters that end a plane.
	return uch < 0x110000 && (uch < 0xD800 || uch > 0xDFFF) && (uch & 0xFFFE) != 0xFFFE &&
	       (uch < 0xFDD0 || uch > 0xFDEF);
}

int D_UChar32ToUTF8Len(uchar32 uch)
{
	if (uch < 0x80)
		return 1;
	if (uch < 0x800)
		return 2;
	if (uch > 0xFFFF)
		return 4;
	return 3;
}

int D_UChar32ToUTF8(uchar32 uch, char *pOut)
{
	uint8 *p = reinterpret_cast<uint8 *>(pOut);
	if (uch < 0x80)
	{
		p[0] = static_cast<uint8>(uch);
		return 1;
	}
	if (uch < 0x800)
	{
		// For example, 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. The ranges must stay
		// equal to those in D_UChar32ToUTF8Len, because the converter checks room by that length
		// before it writes.
		p[0] = static_cast<uint8>(0xC0 | (uch >> 6));
		p[1] = static_cast<uint8>(0x80 | (uch & 0x3F));
		return 2;
	}
	if (uch > 0xFFFF)
	{
		p[0] = static_cast<uint8>(0xF0 | ((uch >> 18) & 0x07));
		p[1] = static_cast<uint8>(0x80 | ((uch >> 12) & 0x3F));
		p[2] = static_cast<uint8>(0x80 | ((uch >> 6) & 0x3F));
		p[3] = static_cast<uint8>(0x80 | (uch & 0x3F));
		return 4;
	}
	p[0] = static_cast<uint8>(0xE0 | (uch >> 12));
	p[1] = static_cast<uint8>(0x80 | ((uch >> 6) & 0x3F));
	p[2] = static_cast<uint8>(0x80 | (uch & 0x3F));
	return 3;
}

int D_UTF16ToUChar32(const uchar16 *pIn, uchar32 &uch, bool &bError)
{
	uchar32 first = pIn[0];
	if (D_IsValidUChar32(first))
	{
		uch = first;
		bError = false;
		return 1;
	}
	// The second unit is read only after a high surrogate, so in terminated text it is at worst
	// the terminator, which fails the low range.
	if (first >= 0xD800 && first <= 0xDBFF && pIn[1] >= 0xDC00 && pIn[1] <= 0xDFFF)
	{
		// For 0xD83D 0xDE00 this is 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600.
		uchar32 combined = (first - 0xD800) * 0x400 + (static_cast<uchar32>(pIn[1]) - 0xDC00) + 0x10000;
		// A well-formed pair can still name a noncharacter: 0xD83F 0xDFFE gives 0x1FFFE. Both
		// units are consumed then too.
		bError = !D_IsValidUChar32(combined);
		uch = bError ? k_uchReplacement : combined;
		return 2;
	}
	// A lone surrogate consumes one unit, so the unit after it is decoded in its own right.
	uch = k_uchReplacement;
	bError = true;
	return 1;
}

static int UTF32ToUChar32(const wchar_t *pIn, uchar32 &uch, bool &bError)
{
	uchar32 unit = static_cast<uchar32>(pIn[0]);
	bError = !D_IsValidUChar32(unit);
	uch = bError ? k_uchReplacement : unit;
	return 1;
}

template <typename T, int (*Decode)(const T *, uchar32 &, bool &)>
struct DecodeFuncAdapter
{
	static int Run(const T *pIn, uchar32 &uch, bool &bError) { return Decode(pIn, uch, bError); }
};

struct EncodeLenFuncAdapter
{
	static int Run(uchar32 uch) { return D_UChar32ToUTF8Len(uch); }
};

struct EncodeFuncAdapter
{
	static int Run(uchar32 uch, char *pOut) { return D_UChar32ToUTF8(uch, pOut); }
};

// Size in bytes, NUL included, that the input from pIn on needs; 0 when the policy fails it.
template <typename T, typename TDecode, typename TEncodeLen>
static int32 UnicodeSizeNeededT(const T *pIn, EStringConvertErrorPolicy ePolicy)
{
	int32 count = 0;
	while (*pIn)
	{
		uchar32 uch;
		bool bError;
		pIn += TDecode::Run(pIn, uch, bError);
		count += TEncodeLen::Run(uch);
		if (bError)
		{
			if (ePolicy & k_EStringConvertErrorPolicySkip)
				count -= TEncodeLen::Run(k_uchReplacement);
			else if (ePolicy & k_EStringConvertErrorPolicyFail)
				return 0;
		}
	}
	return count + 1;
}

template <typename T, typename TDecode, typename TEncodeLen, typename TEncode>
static int32 UnicodeConvertT(const T *pIn, char *pOut, int32 cubDestSize, EStringConvertErrorPolicy ePolicy)
{
	if (!pIn)
	{
		AssertMsg(false, "invalid input pointer");
		if (pOut && cubDestSize > 0)
			pOut[0] = '\0';
		return 0;
	}
	if (!pOut)
		return UnicodeSizeNeededT<T, TDecode, TEncodeLen>(pIn, ePolicy);
	if (cubDestSize <= 0)
		return 0;

	const int32 room = cubDestSize - 1;
	int32 count = 0;
	while (*pIn)
	{
		uchar32 uch;
		bool bError;
		int consumed = TDecode::Run(pIn, uch, bError);
		int len = TEncodeLen::Run(uch);
		// Checking before the write keeps a code point whole. Two letters and 0xE9 with a size of
		// 4 leave room for 3, and 2 + 2 does not fit, so the output ends after the letters.
		if (count + len > room)
		{
			if (ePolicy & k_EStringConvertErrorPolicyReturnNeeded)
			{
				// The rest is measured under the same policy, so a failure there fails the whole text.
				int32 rest = UnicodeSizeNeededT<T, TDecode, TEncodeLen>(pIn, ePolicy);
				if (rest == 0)
				{
					pOut[0] = '\0';
					return 0;
				}
				pOut[count] = '\0';
				// The rest already counts the NUL, so the example above returns 2 + 3 = 5.
				return count + rest;
			}
			break;
		}
		TEncode::Run(uch, pOut + count);
		count += len;
		pIn += consumed;
		if (bError)
		{
			if (ePolicy & k_EStringConvertErrorPolicySkip)
			{
				// The '?' is already in the buffer; stepping back lets the next code point or the
				// NUL overwrite it.
				count -= TEncodeLen::Run(k_uchReplacement);
			}
			else if (ePolicy & k_EStringConvertErrorPolicyFail)
			{
				pOut[0] = '\0';
				return 0;
			}
		}
	}
	pOut[count] = '\0';
	return count + 1;
}

int32 D_UTF16ToUTF8(const uchar16 *pIn, char *pOut, int32 cubDestSize, EStringConvertErrorPolicy ePolicy)
{
	return UnicodeConvertT<uchar16, DecodeFuncAdapter<uchar16, D_UTF16ToUChar32>, EncodeLenFuncAdapter,
	                       EncodeFuncAdapter>(pIn, pOut, cubDestSize, ePolicy);
}

int32 D_UTF32ToUTF8(const wchar_t *pIn, char *pOut, int32 cubDestSize, EStringConvertErrorPolicy ePolicy)
{
	return UnicodeConvertT<wchar_t, DecodeFuncAdapter<wchar_t, UTF32ToUChar32>, EncodeLenFuncAdapter,
	                       EncodeFuncAdapter>(pIn, pOut, cubDestSize, ePolicy);
}
