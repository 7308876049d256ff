/*
 * Holds bytes that are appended at one cursor and read at another, over storage that a replaceable
 * handler enlarges on demand. Put copies data in, while ReservePut and PeekPut expose the storage
 * for writing in place, after which SeekPut must advance the cursor. Reads go through PeekGet and
 * SeekGet, measured against the highest put position. Growing may move the storage, so pointers
 * from Base or the peek methods must not be kept across a write.
 */
#pragma once
// Growable binary byte buffer with separate get and put cursors.
#include "foundation/utlmemory.h"

class CUtlBuffer
{
public:
	enum SeekType_t
	{
		SEEK_HEAD = 0,
		SEEK_CURRENT,
		// Offsets count backwards from m_nMaxPut, so a positive one lands before the end.
		SEEK_TAIL,
	};

	// Mode flags; every buffer here is binary, growable and owns its storage (0).
	enum BufferFlags_t
	{
		TEXT_BUFFER = 0x1,
		EXTERNAL_GROWABLE = 0x2,
		READ_ONLY = 0x8,
	};

	enum ErrorFlags_t
	{
		PUT_OVERFLOW = 0x1,
		GET_OVERFLOW = 0x2,
	};

	typedef bool (CUtlBuffer::*UtlBufferOverflowFunc_t)(int32 nSize);

	explicit CUtlBuffer(int32 growSize = 0, int32 initSize = 0, int32 nFlags = 0);
	CUtlBuffer(const CUtlBuffer &) = delete;
	CUtlBuffer &operator=(const CUtlBuffer &) = delete;
	~CUtlBuffer() = default;

	unsigned char *Base() { return m_Memory.Base(); }
	const unsigned char *Base() const { return m_Memory.Base(); }
	int32 Capacity() const { return m_Memory.NumAllocated(); }

	int32 TellGet() const { return m_Get; }
	int32 TellPut() const { return m_Put; }
	int32 TellMaxPut() const { return m_nMaxPut; }
	// Negative after a failed SeekGet has moved past the data.
	int32 GetBytesRemaining() const { return m_nMaxPut - m_Get; }
	const void *PeekGet() const { return Base() + m_Get; }
	void *PeekPut(int32 offset = 0) { return Base() + m_Put + offset; }

	void EnsureCapacity(int32 num) { m_Memory.EnsureCapacity(num); }
	bool CheckPut(int32 nSize);
	void Put(const void *pMem, int32 size);
	// The cursor stays where it is; SeekPut(SEEK_CURRENT, n) then commits n written bytes.
	void *ReservePut(int32 nSize) { return CheckPut(nSize) ? PeekPut() : nullptr; }
	void SeekPut(SeekType_t type, int32 offset);
	bool SeekGet(SeekType_t type, int32 offset);
	void AddNullTermination();

	void Clear();
	void Purge();
	void CopyBuffer(const void *pSrc, int32 nSize);
	void CopyBuffer(const CUtlBuffer &other) { CopyBuffer(other.Base(), other.TellPut()); }

	// Overflow handlers: the defaults grow the storage (put) and refuse (get).
	void SetOverflowFuncs(UtlBufferOverflowFunc_t getFunc, UtlBufferOverflowFunc_t putFunc);
	bool OnPutOverflow(int32 nSize) { return (this->*m_PutOverflowFunc)(nSize); }
	bool OnGetOverflow(int32 nSize) { return (this->*m_GetOverflowFunc)(nSize); }
	bool PutOverflow(int32 nSize);
	bool GetOverflow(int32 nSize);

	int32 GetErrorFlags() const { return m_Error; }
	bool IsValid() const { return m_Error == 0; }
	bool IsText() const { return (m_Flags & TEXT_BUFFER) != 0; }
	bool IsGrowable() const { return (m_Flags & EXTERNAL_GROWABLE) != 0; }
	bool IsReadOnly() const { return (m_Flags & READ_ONLY) != 0; }

private:
	CUtlMemory<unsigned char> m_Memory;
	int32 m_Get;
	int32 m_Put;
	int32 m_nMaxPut;
	// ErrorFlags_t bits; PUT_OVERFLOW stays set until Clear, GET_OVERFLOW until Clear or the next
	// good SeekGet.
	uint8 m_Error;
	uint8 m_Flags;
	UtlBufferOverflowFunc_t m_GetOverflowFunc;
	UtlBufferOverflowFunc_t m_PutOverflowFunc;
};
