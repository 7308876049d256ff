#pragma once
// A lossy relay on 127.0.0.1 between a client and a server endpoint, pumped from the test
// loop. The client sends to GetPort(); the relay forwards to the server's port and back to
// whichever client port it last heard from. Each direction has its own impairments; all
// random choices come from one seeded generator, so a run is repeatable.
#include "testing/rawudppeer.h"

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

enum ERelayDirection
{
	k_ERelayToServer = 0,
	k_ERelayToClient = 1,
};

struct RelayImpairment_t
{
	double m_flDrop = 0.0;      // probability a datagram is dropped
	double m_flDuplicate = 0.0; // ... sent twice
	double m_flReorder = 0.0;   // ... held back and sent after the next one
	double m_flCorrupt = 0.0;   // ... has one byte changed
	double m_flTruncate = 0.0;  // ... is cut short
	uint32_t m_unDelayMS = 0;   // every datagram waits this long
	uint32_t m_unJitterMS = 0;  // plus a random 0 .. jitter
	bool m_bBlackHole = false;  // drop everything
	std::set<uint32_t> m_setDropIndices;      // n-th datagram of this direction, from 0
	std::map<uint8_t, int> m_mapDropFirstOfType; // packet type -> how many of it to drop
};

enum ERelayFate
{
	k_ERelayForwarded,
	k_ERelayDropped,
};

struct RelayRecord_t
{
	ERelayDirection m_eDirection;
	uint32_t m_unIndex; // within its direction
	std::vector<uint8_t> m_Datagram; // as received by the relay
	ERelayFate m_eFate;
};

struct RelayCounters_t
{
	int m_nSeen = 0, m_nDropped = 0, m_nDuplicated = 0, m_nReordered = 0, m_nCorrupted = 0, m_nTruncated = 0;
};

class CLossyRelay
{
public:
	CLossyRelay(uint16_t unServerPort, uint32_t unSeed);
	CLossyRelay(const CLossyRelay &) = delete;
	CLossyRelay &operator=(const CLossyRelay &) = delete;

	bool BValid() const { return m_ClientSide.BValid() && m_ServerSide.BValid(); }
	// The port the client sends to.
	uint16_t GetPort() const { return m_ClientSide.GetPort(); }
	RelayImpairment_t &Impairment(ERelayDirection eDirection) { return m_rgImpairment[eDirection]; }
	const RelayCounters_t &Counters(ERelayDirection eDirection) const { return m_rgCounters[eDirection]; }
	const std::vector<RelayRecord_t> &Records() const { return m_vecRecords; }
	// Keep a copy of every datagram seen (on by default).
	void SetRecording(bool bRecord) { m_bRecord = bRecord; }

	// Datagrams one Pump reads of each side at most: a peer that sends faster than the
	// relay reads slows its forwarding but cannot hold one call.
	static constexpr int k_nMaxReadsPerSide = 64;
	// Reads what waits on both sides, in turn and up to the bound, and sends what is due;
	// returns datagrams sent.
	int Pump();
	// Sends a datagram of the test's own to the client from the relay's client-facing
	// socket, so it carries the server's address as the client sees it (a forger on the
	// path). False before the client has sent anything.
	bool BInjectToClient(const std::vector<uint8_t> &datagram);
	// Datagrams held back (delayed or reordered).
	size_t PendingCount() const;

private:
	struct Pending_t
	{
		uint32_t m_unDue; // stream-clock time
		ERelayDirection m_eDirection;
		std::vector<uint8_t> m_Datagram;
	};

	void Receive(ERelayDirection eDirection, std::vector<uint8_t> &&datagram);
	void Queue(ERelayDirection eDirection, std::vector<uint8_t> &&datagram);
	int SendDue();
	bool BChance(double flProbability);

	CRawUdpPeer m_ClientSide; // faces the client
	CRawUdpPeer m_ServerSide; // faces the server
	uint16_t m_unServerPort;
	uint16_t m_unClientPort = 0;
	std::mt19937 m_Random;
	RelayImpairment_t m_rgImpairment[2];
	RelayCounters_t m_rgCounters[2];
	uint32_t m_rgunNextIndex[2] = {0, 0};
	std::deque<Pending_t> m_Pending;
	// A datagram held back for reordering goes out right after the next one of its direction.
	std::vector<uint8_t> m_rgHeld[2];
	bool m_rgbHolding[2] = {false, false};
	uint32_t m_rgunHeldSince[2] = {0, 0};
	std::vector<RelayRecord_t> m_vecRecords;
	bool m_bRecord = true;
	std::vector<uint8_t> m_RecvBuffer = std::vector<uint8_t>(65536); // every read lands here
};
