#pragma once
// Holds one counted reference on an object with a Release method and gives it
// back when the holder is reset, reassigned or destroyed. Moving a holder moves
// the reference, so vectors of holders release what they drop.
#include "foundation/dbg.h"
#include "foundation/utlmemory.h"

#include <utility>

template <class T>
class CAutoRelease
{
public:
	CAutoRelease() = default;
	// Takes over a reference the caller holds.
	explicit CAutoRelease(T *pObj) : m_pObj(pObj) {}
	~CAutoRelease() { Reset(); }
	CAutoRelease(const CAutoRelease &) = delete;
	CAutoRelease &operator=(const CAutoRelease &) = delete;
	CAutoRelease(CAutoRelease &&other) noexcept : m_pObj(other.Detach()) {}
	CAutoRelease &operator=(CAutoRelease &&other) noexcept
	{
		if (this != &other)
		{
			Reset();
			m_pObj = other.Detach();
		}
		return *this;
	}

	// Takes over a reference the caller holds; the holder must be empty.
	void Attach(T *pObj)
	{
		if (m_pObj)
		{
			Assert(m_pObj == NULL);
			// Keep nothing unaccounted for: the old reference goes back.
			Reset();
		}
		m_pObj = pObj;
	}

	// Hands the reference back to the caller without releasing it.
	T *Detach()
	{
		T *pObj = m_pObj;
		m_pObj = nullptr;
		return pObj;
	}

	void Reset()
	{
		if (T *pObj = Detach())
			pObj->Release();
	}

	T *Get() const { return m_pObj; }
	T *operator->() const { return m_pObj; }
	T &operator*() const { return *m_pObj; }
	explicit operator bool() const { return m_pObj != nullptr; }

private:
	T *m_pObj = nullptr;
};

// A holder is one pointer: arrays may move it bytewise.
template <class T>
struct CUtlRelocatable<CAutoRelease<T>> : std::true_type
{
};
