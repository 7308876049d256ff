/*
 * Builds, parses, encrypts and sends single stream messages that live directly in a transport
 * packet. For sending, the message type and frame header are chosen first, because they fix where
 * the body starts; Resize then makes room, the body is written behind the reserved headers, and
 * the headers themselves are filled in at send time. For receiving, SetPacket parses the headers
 * out of the payload, and BDecrypt and Get work on what follows. Body access goes through
 * GetHeaderSize plus the frame data offset, so both directions share one layout.
 */
#include "streaming/common/streamframe.h"

#include "common/crypto.h"
#include "foundation/dbg.h"
#include "streaming/common/streamconnection.h"
#include "streaming/proto/messagename.h"
#include "streaming/proto/stream.pb.h"

#include <google/protobuf/message_lite.h>
#include <openssl/crypto.h>

#include <climits>
#include <vector>

// The packet pointer must be null before anything else runs: the other constructors delegate here,
// and SetPacket releases whatever the pointer holds.
CStreamFrame::CStreamFrame() : m_pPacket(nullptr)
{
	ResetFields();
}

CStreamFrame::CStreamFrame(uint8 unChannel, uint8 unMessage) : CStreamFrame()
{
	SetMessage(unChannel, unMessage);
}

CStreamFrame::CStreamFrame(CStreamPacket *pPacket) : CStreamFrame()
{
	SetPacket(pPacket);
}

CStreamFrame::~CStreamFrame()
{
	SetPacket(nullptr);
}

void CStreamFrame::ResetFields()
{
	m_bHasMessage = false;
	m_bHasFrameHeader = false;
	m_nFrameDataOffset = 0;
	m_unChannel = 0;
	m_unMessage = 0;
	m_unFrameID = 0;
	m_unFrameTimestamp = 0;
	m_unSendTimestamp = 0;
	m_unRecvTimestamp = 0;
	m_unInputMark = 0;
	m_unInputRecvTimestamp = 0;
}

// Passing null only gives up the reference; the parsed fields keep their values, since the reset
// below happens for a new packet alone.
void CStreamFrame::SetPacket(CStreamPacket *pPacket)
{
	// The new reference is taken first: the packet may be the one this frame holds.
	if (pPacket)
		pPacket->AddRef();
	if (m_pPacket)
		m_pPacket->Release();
	m_pPacket = pPacket;
	if (!pPacket)
		return;

	ResetFields();
	m_unChannel = pPacket->GetChannelID();
	m_unSendTimestamp = pPacket->GetSendTimestamp();
	m_unRecvTimestamp = pPacket->GetRecvTimestamp();

	const uint8 *pCursor = pPacket->GetPayload();
	int32 cubLeft = pPacket->GetPayloadSize();
	if (cubLeft > 0 && Get(pCursor, &m_unMessage))
	{
		m_bHasMessage = true;
		--cubLeft;
	}
	// The size check comes before the reads so that the header is taken whole or not at all. A
	// data message with a 13-byte payload leaves 12 after the message byte and gets its header;
	// with 12 bytes, 11 are left, the flag stays false and GetHeaderSize does not count the
	// header.
	if (m_bHasMessage && m_unChannel >= k_EStreamChannelDataChannelStart && m_unMessage == k_EStreamDataPacket &&
	    cubLeft >= STREAM_FRAME_HEADER_SIZE)
	{
		m_bHasFrameHeader = Get(pCursor, &m_unFrameID) && Get(pCursor, &m_unFrameTimestamp) &&
		                    Get(pCursor, &m_unInputMark) && Get(pCursor, &m_unInputRecvTimestamp);
	}
}

// Afterwards both frames point at one packet, each with its own reference and its own copy of the
// fields. Resizing, storing or decrypting through one changes the bytes the other sees. Taking the
// new reference before releasing the old one also makes copying a frame onto itself harmless.
void CStreamFrame::SetFrame(const CStreamFrame &other)
{
	if (other.m_pPacket)
		other.m_pPacket->AddRef();
	if (m_pPacket)
		m_pPacket->Release();
	m_pPacket = other.m_pPacket;
	m_bHasMessage = other.m_bHasMessage;
	m_bHasFrameHeader = other.m_bHasFrameHeader;
	m_nFrameDataOffset = other.m_nFrameDataOffset;
	m_unChannel = other.m_unChannel;
	m_unMessage = other.m_unMessage;
	m_unFrameID = other.m_unFrameID;
	m_unFrameTimestamp = other.m_unFrameTimestamp;
	m_unSendTimestamp = other.m_unSendTimestamp;
	m_unRecvTimestamp = other.m_unRecvTimestamp;
	m_unInputMark = other.m_unInputMark;
	m_unInputRecvTimestamp = other.m_unInputRecvTimestamp;
}

void CStreamFrame::SetMessage(uint8 unChannel, uint8 unMessage)
{
	AssertMsg(!m_pPacket, "CStreamFrame::SetMessage after the body was placed");
	if (m_pPacket)
		return;
	m_bHasMessage = true;
	m_unChannel = unChannel;
	m_unMessage = unMessage;
}

void CStreamFrame::SetFrame(uint16 unFrameID, uint32 unFrameTimestamp)
{
	AssertMsg(!m_pPacket, "CStreamFrame::SetFrame after the body was placed");
	if (m_pPacket)
		return;
	m_bHasFrameHeader = true;
	m_unFrameID = unFrameID;
	m_unFrameTimestamp = unFrameTimestamp;
}

void CStreamFrame::SetFrameDataOffset(int32 nOffset)
{
	// A negative offset would put the frame data over the headers.
	Assert(nOffset >= 0);
	m_nFrameDataOffset = nOffset < 0 ? 0 : nOffset;
}

// Counted from the start of the packet, not of the payload: 13 + 1 + 12 = 26 with both parts
// present, 14 with the message byte alone.
int32 CStreamFrame::GetHeaderSize() const
{
	return STREAM_HEADER_SIZE + (m_bHasMessage ? STREAM_FRAME_MESSAGE_SIZE : 0) +
	       (m_bHasFrameHeader ? STREAM_FRAME_HEADER_SIZE : 0);
}

uint32 CStreamFrame::GetFrameDataSize() const
{
	if (!m_pPacket)
		return 0;
	// Signed 64-bit arithmetic lets an offset beyond the data come out negative instead of
	// wrapping. A 40-byte packet with both headers and an offset of 4 holds 40 - 26 - 4 = 10 bytes
	// of frame data.
	const int64 cub = int64(m_pPacket->GetDataSize()) - GetHeaderSize() - m_nFrameDataOffset;
	return cub > 0 ? uint32(cub) : 0;
}

const uint8 *CStreamFrame::GetFrameData() const
{
	if (!m_pPacket)
		return nullptr;
	// Never past the data end, also when a decoder's offset overshoots it.
	const int64 nStart = int64(GetHeaderSize()) + m_nFrameDataOffset;
	const int32 nDataSize = m_pPacket->GetDataSize();
	return m_pPacket->GetData() + (nStart < nDataSize ? nStart : nDataSize);
}

uint8 *CStreamFrame::GetFrameData()
{
	return const_cast<uint8 *>(static_cast<const CStreamFrame *>(this)->GetFrameData());
}

bool CStreamFrame::Resize(uint32 cub)
{
	// The size covers everything from the packet header on: 100 bytes of frame data behind a
	// message byte alone need 13 + 1 + 100 = 114. The sum is 64-bit, so the limit check sees the
	// true total.
	const int64 cubTotal = int64(GetHeaderSize()) + m_nFrameDataOffset + cub;
	if (cubTotal > INT32_MAX)
	{
		Error("Frame data of %u bytes for %s is beyond a packet\n", cub, GetMessageName());
		return false;
	}
	CStreamPacket *pPacket = m_pPacket;
	if (!pPacket)
	{
		pPacket = CStreamPacket::Create();
		if (!pPacket)
		{
			Error("No stream packet for %s\n", GetMessageName());
			return false;
		}
		// The transport fills in the packet header when it sends the frame.
		pPacket->Init(k_EStreamPacketTypeUnconnected, 0, 0, m_unChannel);
	}
	pPacket->EnsureCapacity(int32(cubTotal));
	if (pPacket->GetCapacity() < cubTotal)
	{
		// Only a packet created in this call is released here; one the frame already held stays
		// with it, still at its old data size.
		if (!m_pPacket)
			pPacket->Release();
		return false; // EnsureCapacity logged it
	}
	// A new packet's creation reference passes to the frame, so there is no AddRef.
	m_pPacket = pPacket;
	return m_pPacket->SetDataSize(int32(cubTotal));
}

uint8 *CStreamFrame::GetWriteArea(uint32 cub)
{
	const uint32 cubOld = GetFrameDataSize();
	if (uint64(cubOld) + cub > UINT32_MAX || !Resize(cubOld + cub))
		return nullptr;
	// The data pointer is looked up after Resize, since the frame may have had no packet before
	// it.
	return GetFrameData() + cubOld;
}

const char *CStreamFrame::GetMessageName() const
{
	// The global qualifier is needed: inside the class the plain name finds this member.
	return ::GetMessageName(m_unChannel, m_unMessage);
}

bool CStreamFrame::Put(const google::protobuf::MessageLite &msg, bool bSized)
{
	const uint32 cubPrefix = bSized ? STREAM_FRAME_SIZE_PREFIX : 0;
	const size_t cubMessage = msg.ByteSizeLong();
	if (cubMessage > INT32_MAX - cubPrefix || !Resize(uint32(cubMessage + cubPrefix)))
	{
		Error("Failed to store %s of %zu bytes\n", GetMessageName(), cubMessage);
		return false;
	}
	uint8 *pStart = GetFrameData() + cubPrefix;
	// Sizes were cached by ByteSizeLong; this form writes a message that lacks a required
	// field instead of aborting.
	const uint8 *pEnd = msg.SerializeWithCachedSizesToArray(pStart);
	// Should fewer bytes come out than were announced, the frame is cut to the written length, and
	// the size prefix below records that length too.
	const uint32 cubWritten = uint32(pEnd - pStart);
	if (cubWritten < cubMessage)
		Resize(cubPrefix + cubWritten);
	if (bSized)
	{
		uint8 *pCursor = GetFrameData();
		Put(pCursor, &cubWritten);
	}
	return true;
}

bool CStreamFrame::Get(google::protobuf::MessageLite &msg, bool bSized) const
{
	static const uint8 s_ubEmpty = 0;
	// Without a packet the parser sees zero bytes at a valid address, so an unsized read then
	// succeeds for a message type with no required fields.
	const uint8 *pCursor = m_pPacket ? GetFrameData() : &s_ubEmpty;
	uint32 cub = GetFrameDataSize();
	if (bSized)
	{
		uint32 cubCount = 0;
		// The test for four bytes comes first, which keeps the subtraction at the end from
		// wrapping. With 20 bytes of frame data the count may be at most 16; bytes beyond the
		// count are ignored. Counts above INT32_MAX are refused because the parser takes an int.
		if (cub < STREAM_FRAME_SIZE_PREFIX || !Get(pCursor, &cubCount) || int32(cubCount) < 0 ||
		    cubCount > cub - STREAM_FRAME_SIZE_PREFIX)
		{
			Error("Invalid message size in %s\n", GetMessageName());
			return false;
		}
		cub = cubCount;
	}
	if (!msg.ParseFromArray(pCursor, int(cub)))
	{
		Error("Failed to parse %s\n", GetMessageName());
		return false;
	}
	return true;
}

// Runs at send time, so timestamps set after the body was stored still go out. The send timestamp
// is not among the fields written here.
bool CStreamFrame::BWritePayloadHeader()
{
	if (!m_pPacket)
		return false;
	uint8 *pCursor = m_pPacket->GetPayload();
	if (m_bHasMessage && !Put(pCursor, &m_unMessage))
		return false;
	if (m_bHasFrameHeader)
		return Put(pCursor, &m_unFrameID) && Put(pCursor, &m_unFrameTimestamp) && Put(pCursor, &m_unInputMark) &&
		       Put(pCursor, &m_unInputRecvTimestamp);
	return true;
}

bool CStreamFrame::BPrepareSend(const CStreamConnection *pConnection)
{
	if (pConnection && BWritePayloadHeader())
		return true;
	Log("Nothing sent for %s: %s\n", GetMessageName(), pConnection ? "the frame has no body" : "no connection");
	return false;
}

EStreamSendResult CStreamFrame::Send(CStreamConnection *pConnection, bool bReliable)
{
	// Past this check both the connection and the packet are known to be non-null.
	if (!BPrepareSend(pConnection))
		return k_EStreamSendInvalid;
	return bReliable ? pConnection->Send(m_pPacket, m_unChannel) : pConnection->SendUnreliable(m_pPacket, m_unChannel);
}

EStreamSendResult CStreamFrame::SendUnconnected(CStreamConnection *pConnection, const netadr_t &adr)
{
	if (!BPrepareSend(pConnection))
		return k_EStreamSendInvalid;
	return pConnection->SendUnconnected(adr, m_pPacket);
}

// ---------------------------------------------------------------------------------------------
// Control-message encryption

namespace
{
// Per thread, kept between messages so that a warm thread does not allocate.
std::vector<uint8> &EncryptScratch()
{
	thread_local std::vector<uint8> s_vecScratch;
	return s_vecScratch;
}

// Also the size bound, so that the padded sizes stay well inside 32 bits.
constexpr uint32 k_cubMaxEncryptBody = INT32_MAX / 2;
} // namespace

bool CStreamFrame::BEncrypt(uint64 unSequence, const uint8 *pubKey, uint32 cubKey)
{
	const uint32 cubBody = GetFrameDataSize();
	if (cubBody > k_cubMaxEncryptBody)
	{
		Error("Frame data of %u bytes for %s is too large to encrypt\n", cubBody, GetMessageName());
		return false;
	}
	const uint32 cubPlain = STREAM_FRAME_SEQUENCE_SIZE + cubBody;
	// Padding adds 1 to 16 bytes. A 10-byte body makes 18 plain bytes and 32 cipher bytes; an
	// 8-byte body makes exactly 16 plain bytes and still takes 32, the last block being all
	// padding.
	const uint32 cubCipher = uint32(GetEncryptedSize(cubBody) - STREAM_FRAME_IV_SIZE);

	std::vector<uint8> &vecScratch = EncryptScratch();
	if (vecScratch.size() < cubCipher)
		vecScratch.resize(cubCipher);
	uint8 *pScratch = vecScratch.data();
	for (uint32 i = 0; i < STREAM_FRAME_SEQUENCE_SIZE; ++i)
		pScratch[i] = uint8(unSequence >> (8 * i));
	if (cubBody)
		memcpy(pScratch + STREAM_FRAME_SEQUENCE_SIZE, GetFrameData(), cubBody);

	// The HMAC of the plaintext serves as the IV and lets the receiver verify the message. It has
	// to be computed before the cipher overwrites the plaintext in the same buffer. Resize comes
	// last, so the frame is untouched if an earlier step fails.
	uint8 rgubIV[STREAM_FRAME_IV_SIZE];
	uint32 cubWritten = cubCipher;
	// Encryption runs in place, so only a failure leaves plaintext behind in the scratch.
	if (!CCrypto::GenerateHMACMD5(pScratch, cubPlain, pubKey, cubKey, rgubIV) ||
	    !CCrypto::SymmetricEncryptWithIV(pScratch, cubPlain, rgubIV, sizeof(rgubIV), pScratch, &cubWritten, pubKey,
	                                     cubKey) ||
	    !Resize(STREAM_FRAME_IV_SIZE + cubWritten))
	{
		SecureZeroMemory(pScratch, cubCipher);
		return false;
	}
	uint8 *pCursor = GetFrameData();
	Put(pCursor, &rgubIV);
	memcpy(pCursor, pScratch, cubWritten);
	return true;
}

// The cipher bytes are overwritten where they lie, so after a failure the frame data may no longer
// be what arrived, and the frame should be dropped rather than tried again.
bool CStreamFrame::BDecrypt(uint64 unExpectedSequence, const uint8 *pubKey, uint32 cubKey)
{
	// Every check runs and the outcome is decided once, with one log line, so neither the
	// line (which goes to the host in the clear) nor the work done tells which check failed.
	uint8 *pData = GetFrameData();
	const uint32 cubData = GetFrameDataSize();
	bool bOK = cubData >= STREAM_FRAME_IV_SIZE;
	uint8 rgubIV[STREAM_FRAME_IV_SIZE] = {};
	uint8 rgubMAC[STREAM_FRAME_IV_SIZE] = {};
	uint8 *pPlain = nullptr;
	uint32 cubPlain = 0;
	if (bOK)
	{
		memcpy(rgubIV, pData, STREAM_FRAME_IV_SIZE);
		pPlain = pData + STREAM_FRAME_IV_SIZE;
		const uint32 cubCipher = cubData - STREAM_FRAME_IV_SIZE;
		cubPlain = cubCipher;
		bOK = CCrypto::SymmetricDecryptWithIV(pPlain, cubCipher, rgubIV, sizeof(rgubIV), pPlain, &cubPlain, pubKey,
		                                      cubKey, true);
		// Without a plaintext the MAC runs over the cipher bytes, only to take its time.
		const uint32 cubMAC = bOK ? cubPlain : cubCipher;
		// The earlier result stands on the right of each && so that short-circuiting cannot skip
		// the HMAC or the comparison. CRYPTO_memcmp takes the same time wherever the bytes differ.
		bOK = CCrypto::GenerateHMACMD5(pPlain, cubMAC, pubKey, cubKey, rgubMAC) && bOK;
		bOK = CRYPTO_memcmp(rgubMAC, rgubIV, sizeof(rgubIV)) == 0 && bOK;
		bOK = cubPlain >= STREAM_FRAME_SEQUENCE_SIZE && bOK;
	}
	if (bOK)
	{
		uint64 unSequence = 0;
		for (uint32 i = 0; i < STREAM_FRAME_SEQUENCE_SIZE; ++i)
			unSequence |= uint64(pPlain[i]) << (8 * i);
		// Only the exact next number passes, so a repeated or skipped message is refused even when
		// its HMAC is right.
		bOK = unSequence == unExpectedSequence;
	}
	if (!bOK)
	{
		Log("Received packet with expected sequence %llu, dropped, failed decryption.\n",
		    (unsigned long long)unExpectedSequence);
		return false;
	}
	const uint32 cubBody = cubPlain - STREAM_FRAME_SEQUENCE_SIZE;
	// Source and target can overlap, the body moving down by 24 bytes (IV and sequence), hence
	// memmove. A 48-byte encrypted form with 18 plain bytes ends as a 10-byte body.
	memmove(pData, pPlain + STREAM_FRAME_SEQUENCE_SIZE, cubBody);
	return Resize(cubBody);
}
