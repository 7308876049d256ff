/*
 * Maps keys to values held in one growing array of nodes. Buckets and chains refer to nodes by
 * index, so the array can move without relinking. A key belongs in the bucket given by its hash
 * masked with the bucket count, and keys that L calls equal must get the same hash from H.
 * Insertion makes room, moves nodes left in old buckets, then links the new node; lookups and
 * removals migrate nothing and search the older positions instead. Removed nodes go to a free list
 * that later insertions draw from.
 */
#pragma once
// Chained hash map over a node array with stable int32 node indices. When the
// bucket array doubles, the old buckets are redistributed a few at a time by
// later insertions; lookups search the smaller table sizes meanwhile.
#include "foundation/bitstring.h"
#include "foundation/utlmemory.h"
#include "foundation/utlvector.h"

#include <climits>

// Murmur3 32-bit finaliser.
inline uint32 HashInt(uint32 x)
{
	// Every step can be undone, so two different inputs never give the same result; 0 stays 0.
	uint32 h = x;
	h ^= h >> 16;
	h *= 0x85EBCA6Bu;
	h ^= h >> 13;
	h *= 0xC2B2AE35u;
	h ^= h >> 16;
	return h;
}

// r must lie in 1..31: a shift by 32 would be undefined.
inline uint32 HashRotl32(uint32 x, int r)
{
	return (x << r) | (x >> (32 - r));
}

// One Murmur3 x86_32 block over the low word, seeded with the high word.
inline uint32 HashInt64(uint64 v)
{
	uint32 k = uint32(v) * 0xCC9E2D51u;
	k = HashRotl32(k, 15);
	k *= 0x1B873593u;
	uint32 h = uint32(v >> 32) ^ k;
	h = HashRotl32(h, 13);
	h = h * 5 + 0xE6546B64u;
	return HashInt(h);
}

// Hashes a key by its bytes; the first four bytes in memory form the low word.
template <class T>
inline uint32 HashItemAsBytes(const T &item)
{
	static_assert(sizeof(T) == 4 || sizeof(T) == 8, "hash keys are 4 or 8 bytes");
	static_assert(std::is_trivially_copyable_v<T>, "hash keys are hashed by their bytes");
	uint8 bytes[sizeof(T)];
	memcpy(bytes, &item, sizeof(T));
	// Built by shifts, so the result does not depend on the processor's byte order. Keys that
	// compare equal must also match byte for byte: floats 0.0 and -0.0 are equal yet hash
	// differently.
	const uint32 lo = uint32(bytes[0]) | uint32(bytes[1]) << 8 | uint32(bytes[2]) << 16 | uint32(bytes[3]) << 24;
	if constexpr (sizeof(T) == 4)
	{
		return HashInt(lo);
	}
	else
	{
		const uint32 hi = uint32(bytes[4]) | uint32(bytes[5]) << 8 | uint32(bytes[6]) << 16 | uint32(bytes[7]) << 24;
		return HashInt64(uint64(hi) << 32 | lo);
	}
}

template <class T>
inline uint32 HashItem(const T &item)
{
	return HashItemAsBytes(item);
}

template <class T>
struct HashFunctor
{
	uint32 operator()(const T &key) const { return HashItem(key); }
};

template <class T>
struct CDefEquals
{
	bool operator()(const T &lhs, const T &rhs) const { return lhs == rhs; }
};

// A node's key and value are constructed only while the node is in use.
template <class K, class V>
struct CUtlHashMapNode
{
	K m_key;
	V m_value;
	int32 m_iNext;
};

template <class K, class V>
struct CUtlRelocatable<CUtlHashMapNode<K, V>> : std::bool_constant<k_bUtlRelocatable<K> && k_bUtlRelocatable<V>>
{
};

template <class K, class V, class L = CDefEquals<K>, class H = HashFunctor<K>>
class CUtlHashMap
{
public:
	typedef K KeyType_t;
	typedef V ElemType_t;
	typedef int32 IndexType_t;

	CUtlHashMap()
		: m_iFirstFree(-1), m_nElements(0), m_nMaxElement(0), m_nMinRehashedBucket(-1), m_nMaxRehashedBucket(-1)
	{
	}
	CUtlHashMap(const CUtlHashMap &) = delete;
	CUtlHashMap &operator=(const CUtlHashMap &) = delete;
	~CUtlHashMap() { Purge(); }

	static int32 InvalidIndex() { return -1; }
	int32 Count() const { return m_nElements; }
	// One past the highest node index in use so far. Removals leave holes below it, so a walk over
	// the indices must test IsValidIndex.
	int32 MaxElement() const { return m_nMaxElement; }
	bool IsValidIndex(int32 i) const { return i >= 0 && i < m_nMaxElement && !IsFreeNodeID(Node(i).m_iNext); }

	// The key must keep its hash while the node is linked, or Find and RemoveAt look in the wrong
	// bucket. An insertion that grows the node array invalidates the reference.
	K &Key(int32 i) { return Node(i).m_key; }
	const K &Key(int32 i) const { return Node(i).m_key; }
	V &Element(int32 i) { return Node(i).m_value; }
	const V &Element(int32 i) const { return Node(i).m_value; }
	V &operator[](int32 i) { return Node(i).m_value; }
	const V &operator[](int32 i) const { return Node(i).m_value; }

	int32 Find(const K &key) const
	{
		// Also guards the mask below: with no buckets, nBuckets - 1 would be -1.
		if (m_nElements == 0)
			return InvalidIndex();
		const uint32 h = m_HashFunc(key);
		const int32 nBuckets = m_vecHashBuckets.Count();
		int32 i = FindInBucket(int32(h & uint32(nBuckets - 1)), key);
		if (i != InvalidIndex())
			return i;
		// Nodes not yet redistributed still sit in a bucket of a smaller size.
		for (int32 s = nBuckets / 2; s >= 1 && s >= m_nMinRehashedBucket; s /= 2)
		{
			// With 32 buckets grown from 16, hash 21 belongs in bucket 21 but may still sit in 21
			// & 15 = 5. A marked bucket has already been rid of such nodes.
			const int32 b = int32(h & uint32(s - 1));
			if (m_bitsMigratedBuckets.GetBit(b))
				continue;
			i = FindInBucket(b, key);
			if (i != InvalidIndex())
				return i;
		}
		return InvalidIndex();
	}

	V FindElement(const K &key, const V &defaultValue) const
	{
		const int32 i = Find(key);
		return i == InvalidIndex() ? defaultValue : Element(i);
	}

	int32 InsertOrReplace(const K &key, const V &value)
	{
		if (m_memNodes.BIsInBlock(&key) || m_memNodes.BIsInBlock(&value))
		{
			// The node array may move while inserting: work on copies.
			const K keyCopy(key);
			const V valueCopy(value);
			return InsertOrReplace(keyCopy, valueCopy);
		}
		int32 iExisting;
		const int32 i = InsertUnconstructed(key, &iExisting, false);
		if (i == InvalidIndex())
		{
			Element(iExisting) = value;
			return iExisting;
		}
		CopyConstruct(&Node(i).m_value, value);
		return i;
	}

	// Overwrites the value when the key exists, as InsertOrReplace does.
	int32 Insert(const K &key, const V &value) { return InsertOrReplace(key, value); }

	// Adds a node holding a copy of key and an unconstructed value; -1 when
	// the key exists (its index goes to *piNodeExistingIfDupe).
	int32 InsertUnconstructed(const K &key, int32 *piNodeExistingIfDupe, bool bAllowDupes)
	{
		if (m_memNodes.BIsInBlock(&key))
		{
			const K keyCopy(key);
			return InsertUnconstructed(keyCopy, piNodeExistingIfDupe, bAllowDupes);
		}
		const int32 nBuckets = m_vecHashBuckets.Count();
		if (m_nElements >= nBuckets)
		{
			if (nBuckets >= k_nMaxBuckets)
				UtlMemory_FailAllocation("CUtlHashMap buckets", int64(nBuckets) * 2, sizeof(HashBucket_t));
			EnsureCapacity(nBuckets * 2 <= 15 ? 16 : nBuckets * 2);
		}
		// The node array can fill before the buckets do: EnsureCapacity(20) on an empty map makes
		// 32 buckets but room for 20 nodes, so the 21st insertion grows it here.
		if (m_nElements >= m_memNodes.NumAllocated())
		{
			const int64 nGrow = int64(m_memNodes.NumAllocated()) * 2;
			m_memNodes.Grow(nGrow > INT32_MAX ? INT32_MAX : int32(nGrow), NodeRelocator());
		}

		IncrementalRehash();

		// Clean every bucket on this key's path so that it, if present, sits
		// in its full-size bucket.
		const uint32 h = m_HashFunc(key);
		for (int32 s = m_vecHashBuckets.Count() / 2; s >= 1; s /= 2)
		{
			const int32 b = int32(h & uint32(s - 1));
			if (b < m_nMinRehashedBucket || m_bitsMigratedBuckets.GetBit(b))
				break;
			RehashNodesInBucket(b);
		}

		const int32 iBucket = int32(h & uint32(m_vecHashBuckets.Count() - 1));
		// With bAllowDupes equal keys coexist. Which one Find returns is not fixed, because moving
		// a chain to another bucket reverses its order.
		if (!bAllowDupes && m_nElements > 0)
		{
			const int32 iExisting = FindInBucket(iBucket, key);
			if (iExisting != InvalidIndex())
			{
				if (piNodeExistingIfDupe)
					*piNodeExistingIfDupe = iExisting;
				return InvalidIndex();
			}
		}

		const int32 iNode = AllocNode();
		Node(iNode).m_iNext = -1;
		CopyConstruct(&Node(iNode).m_key, key);
		LinkNodeIntoBucket(iBucket, iNode);
		if (piNodeExistingIfDupe)
			*piNodeExistingIfDupe = InvalidIndex();
		// The value is still raw memory. The caller must construct it before the next call that
		// may grow, remove or purge, since those move or destroy the values of all nodes in use.
		return iNode;
	}

	bool Remove(const K &key)
	{
		const int32 i = Find(key);
		if (i == InvalidIndex())
			return false;
		RemoveAt(i);
		return true;
	}

	void RemoveAt(int32 iNode)
	{
		if (!IsValidIndex(iNode))
		{
			Assert(false);
			return;
		}
		const uint32 h = m_HashFunc(Key(iNode));
		const int32 nBuckets = m_vecHashBuckets.Count();
		if (RemoveNodeFromBucket(int32(h & uint32(nBuckets - 1)), iNode))
			return;
		for (int32 s = nBuckets / 2; s >= 1 && s >= m_nMinRehashedBucket; s /= 2)
		{
			const int32 b = int32(h & uint32(s - 1));
			if (!m_bitsMigratedBuckets.GetBit(b) && RemoveNodeFromBucket(b, iNode))
				return;
		}
		AssertMsg(false, "CUtlHashMap node is in no bucket");
	}

	// Keeps the buckets and node storage for reuse, unlike Purge.
	void RemoveAll()
	{
		if (m_nElements == 0)
			return;
		DestructNodesInUse();
		m_nElements = 0;
		m_nMaxElement = 0;
		m_iFirstFree = -1;
		m_nMinRehashedBucket = m_vecHashBuckets.Count();
		m_nMaxRehashedBucket = -1;
		m_bitsMigratedBuckets.Resize(0);
		for (HashBucket_t &bucket : m_vecHashBuckets)
			bucket.m_iNode = -1;
	}

	void Purge()
	{
		if (m_nElements > 0)
			DestructNodesInUse();
		m_nElements = 0;
		m_nMaxElement = 0;
		m_iFirstFree = -1;
		m_nMinRehashedBucket = -1;
		m_nMaxRehashedBucket = -1;
		m_bitsMigratedBuckets.Resize(0);
		m_vecHashBuckets.Purge();
		m_memNodes.Purge();
	}

	// Room for n elements: the node array exactly, buckets by doubling.
	void EnsureCapacity(int32 n)
	{
		m_memNodes.EnsureCapacity(n, NodeRelocator());
		const int32 nOldBuckets = m_vecHashBuckets.Count();
		if (nOldBuckets >= n)
			return;
		// The count stays a power of two, which the hash masks rely on: 0 buckets and n = 20 give
		// 16, then 32.
		int64 nNewBuckets = nOldBuckets < 16 ? 16 : nOldBuckets;
		while (nNewBuckets < n)
			nNewBuckets *= 2;
		if (nNewBuckets > k_nMaxBuckets)
			UtlMemory_FailAllocation("CUtlHashMap buckets", nNewBuckets, sizeof(HashBucket_t));
		const int32 iFirstNew = m_vecHashBuckets.AddMultipleToTail(int32(nNewBuckets) - nOldBuckets);
		for (int32 i = iFirstNew; i < m_vecHashBuckets.Count(); ++i)
			m_vecHashBuckets[i].m_iNode = -1;

		// The sweep restarts at 0 even if the last one was unfinished. Nodes may then sit in
		// buckets of several older sizes, which is why lookups keep halving.
		m_nMinRehashedBucket = 0;
		m_nMaxRehashedBucket = nOldBuckets;
		if (m_nElements == 0)
		{
			m_nMinRehashedBucket = int32(nNewBuckets);
		}
		else
		{
			// Shrinking to 0 first drops the old marks: a bucket sorted for 32 buckets must be
			// sorted again for 64.
			m_bitsMigratedBuckets.Resize(0);
			m_bitsMigratedBuckets.Resize(int32(nNewBuckets));
		}
	}

#ifdef PONTIS_TEST_HOOKS
	int32 TestOnlyBucketCount() const { return m_vecHashBuckets.Count(); }
	int32 TestOnlyNodesAllocated() const { return m_memNodes.NumAllocated(); }
	int32 TestOnlyRehashCursor() const { return m_nMinRehashedBucket; }
	int32 TestOnlyRehashEnd() const { return m_nMaxRehashedBucket; }
	int32 TestOnlyFirstFree() const { return m_iFirstFree; }
	const CBitString &TestOnlyMarks() const { return m_bitsMigratedBuckets; }
#endif

private:
	typedef CUtlHashMapNode<K, V> Node_t;
	struct HashBucket_t
	{
		int32 m_iNode;
	};
	// The largest power of two an int32 holds; doubling it would overflow.
	static constexpr int64 k_nMaxBuckets = 0x40000000;

	// Links of nodes in use are -1 (end of chain) or an index, so anything lower marks a free
	// node.
	static bool IsFreeNodeID(int32 iNext) { return iNext < -1; }
	// Free nodes chain through next as -index - 3 (-1 becomes -2).
	static int32 FreeNodeIndexToID(int32 i) { return -i - 3; }
	static int32 FreeNodeIDToIndex(int32 id) { return -id - 3; }

	Node_t &Node(int32 i) { return m_memNodes[i]; }
	const Node_t &Node(int32 i) const { return m_memNodes[i]; }

	int32 FindInBucket(int32 iBucket, const K &key) const
	{
		for (int32 i = m_vecHashBuckets[iBucket].m_iNode; i != -1; i = Node(i).m_iNext)
		{
			if (m_EqualityFunc(Node(i).m_key, key))
				return i;
		}
		return InvalidIndex();
	}

	void LinkNodeIntoBucket(int32 iBucket, int32 iNode)
	{
		Node(iNode).m_iNext = m_vecHashBuckets[iBucket].m_iNode;
		m_vecHashBuckets[iBucket].m_iNode = iNode;
	}

	// Unlinks iNode from the chain of iBucket; false when it is not there.
	bool UnlinkNodeFromBucket(int32 iBucket, int32 iNode)
	{
		// Points at the link itself, so the bucket head and a node's m_iNext are patched the same
		// way.
		int32 *piLink = &m_vecHashBuckets[iBucket].m_iNode;
		while (*piLink != -1)
		{
			if (*piLink == iNode)
			{
				*piLink = Node(iNode).m_iNext;
				return true;
			}
			piLink = &Node(*piLink).m_iNext;
		}
		return false;
	}

	bool RemoveNodeFromBucket(int32 iBucket, int32 iNode)
	{
		if (!UnlinkNodeFromBucket(iBucket, iNode))
			return false;
		Node_t &node = Node(iNode);
		Destruct(&node.m_key);
		Destruct(&node.m_value);
		node.m_iNext = FreeNodeIndexToID(m_iFirstFree);
		m_iFirstFree = iNode;
		if (--m_nElements == 0)
			m_nMinRehashedBucket = m_vecHashBuckets.Count(); // nothing left to move
		return true;
	}

	int32 AllocNode()
	{
		// Free nodes number m_nMaxElement - m_nElements. When that is 0 a fresh index is taken;
		// otherwise the free list cannot be empty. The caller must have made sure of storage.
		if (m_nElements == m_nMaxElement)
		{
			++m_nElements;
			return m_nMaxElement++;
		}
		const int32 iNode = m_iFirstFree;
		m_iFirstFree = FreeNodeIDToIndex(Node(iNode).m_iNext);
		++m_nElements;
		return iNode;
	}

	void IncrementalRehash()
	{
		if (m_nMinRehashedBucket >= m_nMaxRehashedBucket)
			return;
		// Passes over empty and marked buckets and stops after sorting one, which bounds the nodes
		// moved per insertion. Growth from 16 to 32 comes with the 17th element; insertions 17 to
		// 32 then sweep all 16 old buckets before the next doubling.
		while (m_nMinRehashedBucket < m_nMaxRehashedBucket)
		{
			const int32 b = m_nMinRehashedBucket++;
			if (m_vecHashBuckets[b].m_iNode != -1 && !m_bitsMigratedBuckets.GetBit(b))
			{
				RehashNodesInBucket(b);
				break;
			}
		}
		if (m_nMinRehashedBucket >= m_nMaxRehashedBucket)
		{
			m_nMinRehashedBucket = m_vecHashBuckets.Count();
			m_nMaxRehashedBucket = -1;
			m_bitsMigratedBuckets.Resize(0);
		}
	}

	// Moves every node of bucket b that belongs elsewhere at the full size.
	void RehashNodesInBucket(int32 b)
	{
		m_bitsMigratedBuckets.SetBit(b);
		const uint32 unMask = uint32(m_vecHashBuckets.Count() - 1);
		int32 i = m_vecHashBuckets[b].m_iNode;
		while (i != -1)
		{
			// Saved first, because linking into another bucket overwrites m_iNext.
			const int32 iNext = Node(i).m_iNext;
			const int32 iFull = int32(m_HashFunc(Node(i).m_key) & unMask);
			if (iFull != b)
			{
				UnlinkNodeFromBucket(b, i);
				LinkNodeIntoBucket(iFull, i);
			}
			i = iNext;
		}
	}

	void DestructNodesInUse()
	{
		// Links and counters are left as they were, so callers must reset them at once.
		for (int32 i = 0; i < m_nMaxElement; ++i)
		{
			if (!IsFreeNodeID(Node(i).m_iNext))
			{
				Destruct(&Node(i).m_key);
				Destruct(&Node(i).m_value);
			}
		}
	}

	auto NodeRelocator()
	{
		// Free nodes hold no key or value, so only those in use are moved and destroyed.
		return [this](Node_t *pNew, Node_t *pOld) {
			for (int32 i = 0; i < m_nMaxElement; ++i)
			{
				if (!IsFreeNodeID(pOld[i].m_iNext))
				{
					::new (static_cast<void *>(&pNew[i].m_key)) K(std::move(pOld[i].m_key));
					::new (static_cast<void *>(&pNew[i].m_value)) V(std::move(pOld[i].m_value));
					Destruct(&pOld[i].m_key);
					Destruct(&pOld[i].m_value);
				}
				// Copied for free nodes too, since the free list runs through it.
				pNew[i].m_iNext = pOld[i].m_iNext;
			}
		};
	}

	CUtlVector<HashBucket_t> m_vecHashBuckets;
	CBitString m_bitsMigratedBuckets;
	CUtlMemory<Node_t> m_memNodes;
	int32 m_iFirstFree;
	int32 m_nElements;
	int32 m_nMaxElement;
	// Sweep cursor: buckets below it hold no misplaced nodes. It equals the bucket count when
	// nothing is left to move, which also ends the smaller-size searches.
	int32 m_nMinRehashedBucket;
	// End of the sweep: the bucket count before the last growth, since higher buckets started
	// empty.
	int32 m_nMaxRehashedBucket;
	L m_EqualityFunc;
	H m_HashFunc;
};
