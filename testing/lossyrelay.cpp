/*
 * Passes datagrams between two sockets in three steps: Pump reads both sides, Receive decides what
 * happens to each datagram, and Queue gives the survivors a due time that SendDue acts on. Nothing
 * runs between calls, so delays and reorder holds end only when the test pumps again. Both
 * directions draw from one generator, so the order in which datagrams arrive decides which draws
 * each gets.
 */
#include "testing/lossyrelay.h"

#include "streaming/common/streamclock.h"

#include <algorithm>

namespace
{
// A reordered datagram is not held longer than this when nothing follows it.
constexpr uint32_t k_unMaxHoldMS = 20;
} // namespace

CLossyRelay::CLossyRelay(uint16_t unServerPort, uint32_t unSeed) : m_unServerPort(unServerPort), m_Random(unSeed) {}

bool CLossyRelay::BChance(double flProbability)
{
	// Zero or less returns without a draw, so the generator moves only for impairments that are
	// switched on.
	if (flProbability <= 0.0)
		return false;
	return std::uniform_real_distribution<double>(0.0, 1.0)(m_Random) < flProbability;
}

size_t CLossyRelay::PendingCount() const
{
	return m_Pending.size() + (m_rgbHolding[0] ? 1 : 0) + (m_rgbHolding[1] ? 1 : 0);
}

int CLossyRelay::Pump()
{
	// One datagram of each side in turn, so that neither direction waits for the other's
	// backlog, and no more than the bound of either: a side that keeps sending cannot hold
	// the call, and what was read goes out before it returns.
	int rgnRead[2] = {0, 0};
	bool rgbWaiting[2] = {true, true};
	for (bool bAny = true; bAny;)
	{
		bAny = false;
		for (int d = 0; d < 2; ++d)
		{
			if (!rgbWaiting[d] || rgnRead[d] >= k_nMaxReadsPerSide)
				continue;
			CRawUdpPeer &side = d == k_ERelayToServer ? m_ClientSide : m_ServerSide;
			uint16_t unFrom = 0;
			const int cub = side.ReceiveInto(m_RecvBuffer.data(), m_RecvBuffer.size(), &unFrom);
			if (cub < 0)
			{
				rgbWaiting[d] = false;
				continue;
			}
			++rgnRead[d];
			bAny = true;
			// The newest sender becomes the reply address. On the other side, a datagram from a
			// port that is not the server's is discarded before it is counted, though it uses up
			// one read.
			if (d == k_ERelayToServer)
				m_unClientPort = unFrom;
			else if (unFrom != m_unServerPort)
				continue;
			Receive(ERelayDirection(d), std::vector<uint8_t>(m_RecvBuffer.begin(), m_RecvBuffer.begin() + cub));
		}
	}
	return SendDue();
}

bool CLossyRelay::BInjectToClient(const std::vector<uint8_t> &datagram)
{
	return m_unClientPort != 0 && m_ClientSide.BSendTo(m_unClientPort, datagram);
}

void CLossyRelay::Receive(ERelayDirection eDirection, std::vector<uint8_t> &&datagram)
{
	RelayImpairment_t &imp = m_rgImpairment[eDirection];
	RelayCounters_t &counters = m_rgCounters[eDirection];
	const uint32_t unIndex = m_rgunNextIndex[eDirection]++;
	++counters.m_nSeen;

	bool bDrop = imp.m_bBlackHole || imp.m_setDropIndices.count(unIndex) > 0;
	if (!bDrop && !datagram.empty())
	{
		// Only the low seven bits of the first byte are compared, so 0x85 counts as type 5. A
		// datagram already dropped by index does not use up the count.
		auto it = imp.m_mapDropFirstOfType.find(uint8_t(datagram[0] & 0x7F));
		if (it != imp.m_mapDropFirstOfType.end() && it->second > 0)
		{
			--it->second;
			bDrop = true;
		}
	}
	// Every probability is drawn for every datagram, so one setting does not shift the
	// random sequence of the others.
	const bool bLose = BChance(imp.m_flDrop);
	const bool bDuplicate = BChance(imp.m_flDuplicate);
	const bool bReorder = BChance(imp.m_flReorder);
	const bool bCorrupt = BChance(imp.m_flCorrupt);
	const bool bTruncate = BChance(imp.m_flTruncate);
	bDrop = bDrop || bLose;

	if (m_bRecord)
		m_vecRecords.push_back({eDirection, unIndex, datagram, bDrop ? k_ERelayDropped : k_ERelayForwarded});
	if (bDrop)
	{
		++counters.m_nDropped;
		return;
	}
	if (bCorrupt && !datagram.empty())
	{
		const size_t iByte = std::uniform_int_distribution<size_t>(0, datagram.size() - 1)(m_Random);
		// The mask is never 0, so the byte always changes.
		datagram[iByte] ^= uint8_t(std::uniform_int_distribution<int>(1, 255)(m_Random));
		++counters.m_nCorrupted;
	}
	if (bTruncate && !datagram.empty())
	{
		datagram.resize(std::uniform_int_distribution<size_t>(0, datagram.size() - 1)(m_Random));
		++counters.m_nTruncated;
	}
	// The copy is queued before the hold below, so a datagram picked for both goes out once now
	// and once late.
	if (bDuplicate)
	{
		++counters.m_nDuplicated;
		Queue(eDirection, std::vector<uint8_t>(datagram));
	}
	if (bReorder && !m_rgbHolding[eDirection])
	{
		++counters.m_nReordered;
		m_rgHeld[eDirection] = std::move(datagram);
		m_rgbHolding[eDirection] = true;
		m_rgunHeldSince[eDirection] = GetStreamTimestamp();
		return;
	}
	// With datagram 1 held, 2 is queued first and 1 behind it. A datagram picked for reordering
	// while another is held comes here too, as each direction holds one at most.
	Queue(eDirection, std::move(datagram));
	if (m_rgbHolding[eDirection])
	{
		m_rgbHolding[eDirection] = false;
		Queue(eDirection, std::move(m_rgHeld[eDirection]));
	}
}

void CLossyRelay::Queue(ERelayDirection eDirection, std::vector<uint8_t> &&datagram)
{
	const RelayImpairment_t &imp = m_rgImpairment[eDirection];
	uint32_t unDelayMS = imp.m_unDelayMS;
	if (imp.m_unJitterMS > 0)
		unDelayMS += std::uniform_int_distribution<uint32_t>(0, imp.m_unJitterMS)(m_Random);
	m_Pending.push_back({GetStreamTimestamp() + GetStreamTimestampFromMS(unDelayMS), eDirection, std::move(datagram)});
}

int CLossyRelay::SendDue()
{
	const uint32_t unNow = GetStreamTimestamp();
	for (int d = 0; d < 2; ++d)
	{
		// An expired hold still goes through Queue and gets the usual delay on top.
		if (m_rgbHolding[d] && GetStreamTimestampDelta(m_rgunHeldSince[d], unNow) >=
		                           int32(GetStreamTimestampFromMS(k_unMaxHoldMS)))
		{
			m_rgbHolding[d] = false;
			Queue(ERelayDirection(d), std::move(m_rgHeld[d]));
		}
	}
	int nSent = 0;
	// Jitter leaves due times out of order, so the scan goes on past entries that are not due yet.
	for (auto it = m_Pending.begin(); it != m_Pending.end();)
	{
		if (StreamTimestampIsNewer(it->m_unDue, unNow))
		{
			++it;
			continue;
		}
		if (it->m_eDirection == k_ERelayToServer)
			m_ServerSide.BSendTo(m_unServerPort, it->m_Datagram);
		else if (m_unClientPort != 0)
			m_ClientSide.BSendTo(m_unClientPort, it->m_Datagram);
		++nSent;
		it = m_Pending.erase(it);
	}
	return nSent;
}
