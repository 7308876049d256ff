#include "usbserver/tcpserver.h"

#include "usbserver/config.h"
#include "usbserver/devicemanager.h"
#include "usbserver/log.h"
#include "usbserver/mainbody.h"
#include "usbserver/protocol.h"
#include "usbserver/server.h"
#include "usbserver/synclist.h"
#include "usbserver/util.h"

#include <lz4.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{
// A TLS handshake that takes longer is abandoned, so a silent peer cannot hold a slot.
constexpr int kHandshakeSeconds = 10;
// Handshakes in flight at once; further connections wait in the listen backlog.
constexpr int kMaxHandshakes = 16;
constexpr int kReverseConnectSeconds = 4;
// Bytes of messages a connection may have waiting to be sent; a client that lets more pile
// up by not reading is dropped. Room for three messages of the largest size.
constexpr uint64_t kSendQueueLimit = 32u << 20;
// A frame body is read into a buffer that grows as the bytes arrive, from this size up, so
// a header announcing more than is sent costs only what came.
constexpr size_t kReceiveStep = 64u << 10;
// Shared decode room goes back to the budget once its connection has been this quiet.
constexpr int kRoomQuietMs = 1000;

struct TlsSession
{
	SSL_CTX *ctx = nullptr;
	SSL *ssl = nullptr;
	std::mutex mutex;
};

struct TCPConnection
{
	uint16_t id = 0;
	uint8_t identifier[16] = {};
	sockaddr_storage peer{};
	char clientId[64] = {};
	char clientInfo[64] = {};
	SyncList *sendQueue = nullptr;
	int64_t activitySeconds = 0;
	std::thread txThread;
	std::thread rxThread;
	std::thread pingThread;
	int socket = -1;
	uint8_t closing = 0;
	TlsSession *tls = nullptr;
	uint8_t txEnded = 0;
	uint8_t rxEnded = 0;
	uint8_t awaitingTraffic = 0;
	SyncList *passwords = nullptr;
	bool removing = false;
	uint64_t queuedBytes = 0; // in the send queue or being written
	bool sendOverflow = false; // the queue passed its limit: the watchdog removes the connection
};
static_assert(sizeof(sockaddr_storage) == 128, "the peer address block is 128 bytes");

SyncList *s_table = nullptr;
int s_pingTimeout = 9;
bool s_traceMsgs = false;
int s_listenSocket = -1;
std::atomic<int> s_listenPort{0};
std::atomic<bool> s_running{false};
std::atomic<bool> s_stop{false};
std::thread s_listenThread;
std::thread s_reverseThread;
bool s_reverseStarted = false;
bool s_tlsLibraryUsed = false;

// Sleepers (ping, watchdog, reverse clients) wake early on a removal or the stop.
std::mutex s_wakeMutex;
std::condition_variable s_wakeCv;
uint64_t s_wakeGeneration = 0;

// Adds are serialised with the shutdown, so no connection appears after the last removal.
std::mutex s_addMutex;

// Watchdogs and TLS handshakes run detached; the stop waits for them.
UtilWorkerCount s_detached;
std::atomic<int> s_handshakes{0};

// The accept loop waits here when it cannot take a connection; a removal or a finished
// handshake wakes it.
std::mutex s_acceptMutex;
std::condition_variable s_acceptCv;
uint64_t s_acceptGeneration = 0;

#ifdef PONTIS_TEST_HOOKS
std::atomic<size_t> s_largestReceiveBuffer{0};
#endif

// Shared decode room: bytes held (idle room included), idle rooms oldest first, and the
// rooms that receive threads wait to fill, in arrival order. A removal bumps the generation
// so that a waiter looks at its connection's closing flag again.
std::mutex s_roomMutex;
std::condition_variable s_roomCv;
size_t s_roomHeld = 0;
std::deque<DecodeRoom *> s_idleRooms;
std::deque<DecodeRoom *> s_roomWaiters;
uint64_t s_roomGeneration = 0;

void detachedBegin()
{
	Util_workerBegin(s_detached);
}

void detachedEnd()
{
	Util_workerEnd(s_detached);
}

void waitDetached()
{
	Util_waitWorkers(s_detached);
}

void wakeSleepers()
{
	std::lock_guard<std::mutex> lock(s_wakeMutex);
	++s_wakeGeneration;
	s_wakeCv.notify_all();
}

uint64_t acceptGeneration()
{
	std::lock_guard<std::mutex> lock(s_acceptMutex);
	return s_acceptGeneration;
}

void wakeAccept()
{
	std::lock_guard<std::mutex> lock(s_acceptMutex);
	++s_acceptGeneration;
	s_acceptCv.notify_all();
}

// Waits up to a second for a wake-up after the generation was read, or for the stop.
void waitAccept(uint64_t generation)
{
	std::unique_lock<std::mutex> lock(s_acceptMutex);
	s_acceptCv.wait_for(lock, std::chrono::seconds(1),
		[generation] { return s_acceptGeneration != generation || s_stop; });
}

// Sleeps up to the given time; returns early when woken.
void sleepFor(std::chrono::milliseconds duration)
{
	std::unique_lock<std::mutex> lock(s_wakeMutex);
	uint64_t generation = s_wakeGeneration;
	s_wakeCv.wait_for(lock, duration, [generation] { return s_wakeGeneration != generation; });
}

int64_t nowSeconds()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec;
}

bool matchId(void *item, void *key)
{
	return static_cast<TCPConnection *>(item)->id == *static_cast<uint16_t *>(key);
}

// Runs f on the record of the id under the table's lock; false when there is none.
template <class F> bool withConnection(uint16_t id, F &&f)
{
	return SyncList_visitFirst(
		s_table, [id](void *item) { return static_cast<TCPConnection *>(item)->id == id; },
		[&f](void *item) { f(*static_cast<TCPConnection *>(item)); });
}

template <class F> void forEachConnection(F &&f)
{
	SyncList_visitAll(s_table, [&f](void *item) { f(*static_cast<TCPConnection *>(item)); });
}

bool isClosing(uint16_t id)
{
	bool closing = true;
	withConnection(id, [&](TCPConnection &c) { closing = c.closing != 0; });
	return closing;
}

std::string tlsErrorText()
{
	unsigned long error = ERR_get_error();
	char text[256] = "unknown error";
	if (error)
		ERR_error_string_n(error, text, sizeof(text));
	ERR_clear_error();
	return text;
}

// Waits for the socket to become ready; false on timeout or error.
bool waitSocket(int fd, short events, int timeoutMs)
{
	struct pollfd pfd = {fd, events, 0};
	int result;
	do
	{
		result = poll(&pfd, 1, timeoutMs);
	} while (result < 0 && errno == EINTR);
	return result > 0;
}

void setBlocking(int fd, bool blocking)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags >= 0)
		fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

void freeTls(TlsSession *tls)
{
	if (!tls)
		return;
	if (tls->ssl)
	{
		SSL_shutdown(tls->ssl);
		SSL_free(tls->ssl);
	}
	if (tls->ctx)
		SSL_CTX_free(tls->ctx);
	delete tls;
}

int TCPServer_sslVerifyCallback(int preverifyOk, X509_STORE_CTX *context)
{
	X509 *certificate = X509_STORE_CTX_get_current_cert(context);
	int error = X509_STORE_CTX_get_error(context);
	if (error != X509_V_OK || !preverifyOk)
	{
		Log_print(KMUSB_LOG_ERR, "SSL verification (passed in) error: %s",
			X509_verify_cert_error_string(error != X509_V_OK ? error : X509_V_ERR_UNSPECIFIED));
		return 0;
	}
	if (!certificate)
		return 0;
	bool accepted = true;
	if (X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0)
	{
		Log_print(KMUSB_LOG_ERR, "SSL Client Certificate not yet valid!");
		accepted = false;
	}
	if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0)
	{
		Log_print(KMUSB_LOG_ERR, "SSL Client Certificate has expired!");
		accepted = false;
	}
	return accepted ? 1 : 0;
}

// The server side of the TLS handshake on a socket; the socket is left non-blocking.
TlsSession *TCPServer_sslAccept(int fd)
{
	ServerIdentity *identity = Server_getIdentity();
	auto *tls = new TlsSession;
	tls->ctx = SSL_CTX_new(TLS_server_method());
	if (!tls->ctx)
	{
		Log_print(KMUSB_LOG_ERR, "Error in SSL_CTX_new, %s", tlsErrorText().c_str());
		freeTls(tls);
		return nullptr;
	}
	SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
	if (identity->useCrl)
	{
		X509_VERIFY_PARAM *param = X509_VERIFY_PARAM_new();
		bool ok = param && X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) == 1 &&
				  X509_STORE_set1_param(SSL_CTX_get_cert_store(tls->ctx), param) == 1;
		X509_VERIFY_PARAM_free(param);
		if (!ok)
		{
			Log_print(KMUSB_LOG_ERR, "Error verifying X509 flag check");
			freeTls(tls);
			return nullptr;
		}
	}
	if (identity->useClientCerts)
		SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, TCPServer_sslVerifyCallback);
	if (identity->tlsCaPath)
	{
		if (SSL_CTX_load_verify_locations(tls->ctx, identity->tlsCaPath, nullptr) != 1)
		{
			Log_print(KMUSB_LOG_ERR, "Error in SSL_CTX_load_verify_locations, %s", tlsErrorText().c_str());
			freeTls(tls);
			return nullptr;
		}
		Log_print(KMUSB_LOG_INFO, "Using SSLCAFile %s", identity->tlsCaPath);
	}
	SSL_CTX_set_options(tls->ctx, SSL_OP_NO_SSLv2 | SSL_OP_SINGLE_DH_USE);
	if (SSL_CTX_use_certificate_chain_file(tls->ctx, identity->tlsCertPath) != 1)
	{
		Log_print(KMUSB_LOG_ERR, "Error in SSL_CTX_use_certificate_file, %s", tlsErrorText().c_str());
		freeTls(tls);
		return nullptr;
	}
	if (SSL_CTX_use_PrivateKey_file(tls->ctx, identity->tlsCertPath, SSL_FILETYPE_PEM) != 1)
	{
		Log_print(KMUSB_LOG_ERR, "Error in SSL_CTX_use_PrivateKey_file, %s", tlsErrorText().c_str());
		freeTls(tls);
		return nullptr;
	}
	SSL_CTX_set_mode(tls->ctx, SSL_MODE_AUTO_RETRY);
	tls->ssl = SSL_new(tls->ctx);
	if (!tls->ssl)
	{
		Log_print(KMUSB_LOG_ERR, "Error in SSL_new, %s", tlsErrorText().c_str());
		freeTls(tls);
		return nullptr;
	}
	if (SSL_set_fd(tls->ssl, fd) != 1)
	{
		Log_print(KMUSB_LOG_ERR, "Error in SSL_set_fd, %s", tlsErrorText().c_str());
		freeTls(tls);
		return nullptr;
	}
	setBlocking(fd, false);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHandshakeSeconds);
	for (;;)
	{
		int result = SSL_accept(tls->ssl);
		if (result == 1)
			break;
		int error = SSL_get_error(tls->ssl, result);
		bool again = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
		if (again && !s_stop && std::chrono::steady_clock::now() < deadline)
		{
			waitSocket(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 200);
			continue;
		}
		Log_print(KMUSB_LOG_ERR, "Error in SSL_accept, %s",
			again ? "handshake did not complete in time" : tlsErrorText().c_str());
		freeTls(tls);
		return nullptr;
	}
	if (X509 *peer = SSL_get1_peer_certificate(tls->ssl))
	{
		char subject[513] = "";
		char issuer[513] = "";
		X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof(subject));
		X509_NAME_oneline(X509_get_issuer_name(peer), issuer, sizeof(issuer));
		Log_print(KMUSB_LOG_INFO, "SSL connection peer certificate accepted, Subject: %s, Issuer: %s", subject,
			issuer);
		X509_free(peer);
	}
	return tls;
}

// One read or write on the session under its mutex; the wait for the socket happens
// outside it. Bytes moved, 0 to try again, or -1 with the library's error code in *error
// (errno kept for a system error).
template <class Op> int tlsStep(TlsSession *tls, int fd, Op op, int *error)
{
	std::unique_lock<std::mutex> lock(tls->mutex);
	int result = op(tls->ssl);
	int code = result > 0 ? SSL_ERROR_NONE : SSL_get_error(tls->ssl, result);
	int savedErrno = errno;
	lock.unlock();
	if (result > 0)
		return result;
	if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE)
	{
		waitSocket(fd, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 1000);
		return 0;
	}
	*error = code;
	errno = savedErrno;
	return -1;
}

// Reads exactly count bytes; > 0 when all arrived, 0 when closed or closing, < 0 on error.
// errorOut gets the library's error code on TLS and errno otherwise.
int TCPServer_readExact(uint16_t id, int fd, TlsSession *tls, uint8_t *buffer, size_t count, int *errorOut)
{
	size_t done = 0;
	int last = 0;
	*errorOut = 0;
	while (done < count)
	{
		if (isClosing(id))
			return last;
		if (tls)
		{
			int chunk = static_cast<int>(std::min<size_t>(count - done, 1 << 30));
			int result = tlsStep(tls, fd, [&](SSL *ssl) { return SSL_read(ssl, buffer + done, chunk); }, errorOut);
			if (result > 0)
			{
				done += static_cast<size_t>(result);
				last = result;
				continue;
			}
			if (result == 0)
				continue;
			return *errorOut == SSL_ERROR_ZERO_RETURN ? 0 : -1;
		}
		ssize_t result = recv(fd, buffer + done, count - done, MSG_WAITALL);
		if (result > 0)
		{
			done += static_cast<size_t>(result);
			last = static_cast<int>(result);
			continue;
		}
		if (result < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		*errorOut = result < 0 ? errno : 0;
		return static_cast<int>(result);
	}
	return last > 0 ? last : 1;
}

int TCPServer_writeAll(uint16_t id, int fd, TlsSession *tls, const uint8_t *bytes, size_t count, int *errorOut)
{
	size_t done = 0;
	int last = 0;
	*errorOut = 0;
	while (done < count)
	{
		if (tls)
		{
			if (isClosing(id))
				return 0;
			int chunk = static_cast<int>(std::min<size_t>(count - done, 1 << 30));
			int result = tlsStep(tls, fd, [&](SSL *ssl) { return SSL_write(ssl, bytes + done, chunk); }, errorOut);
			if (result > 0)
			{
				done += static_cast<size_t>(result);
				last = result;
				continue;
			}
			if (result == 0)
				continue;
			return -1;
		}
		ssize_t result = send(fd, bytes + done, count - done, MSG_NOSIGNAL);
		if (result > 0)
		{
			done += static_cast<size_t>(result);
			last = static_cast<int>(result);
			continue;
		}
		if (result < 0 && errno == EINTR)
			continue;
		*errorOut = result < 0 ? errno : 0;
		return static_cast<int>(result);
	}
	return last > 0 ? last : 1;
}

// What a built message holds in memory while it waits in a send queue.
uint64_t queuedSize(const uint8_t *message)
{
	return static_cast<uint64_t>(Protocol_payloadLength(message)) + MSG_HEADER_SIZE + FRAME_HEADER_SIZE;
}

// Grows a buffer to at least size bytes; contents are not kept.
bool growBuffer(std::vector<uint8_t> &buffer, size_t size)
{
	if (buffer.size() >= size)
		return true;
	buffer.clear();
	buffer.shrink_to_fit();
	buffer.resize(size);
	return true;
}

void wakeRoomWaiters()
{
	std::lock_guard<std::mutex> lock(s_roomMutex);
	++s_roomGeneration;
	s_roomCv.notify_all();
}

// The pool's lists, with its lock held.
void unlist(std::deque<DecodeRoom *> &list, DecodeRoom &room)
{
	for (auto it = list.begin(); it != list.end(); ++it)
	{
		if (*it == &room)
		{
			list.erase(it);
			return;
		}
	}
}

void unlistIdle(DecodeRoom &room)
{
	if (room.idle)
		unlist(s_idleRooms, room);
	room.idle = false;
}

// Called with the pool's lock held for shared room; the room must not be idle.
void dropRoom(DecodeRoom &room)
{
	if (room.shared)
	{
		munmap(room.data, room.capacity);
		s_roomHeld -= room.capacity;
	}
	else
	{
		free(room.data);
	}
	room = DecodeRoom{};
}

// Budget for size bytes of shared room, with the pool's lock held: waits its turn until
// idle room taken back leaves enough. False when the connection closes meanwhile.
bool reserveShared(std::unique_lock<std::mutex> &lock, uint16_t id, DecodeRoom &room, size_t size)
{
	bool waiting = false;
	for (;;)
	{
		if (s_roomWaiters.empty() || s_roomWaiters.front() == &room)
		{
			while (s_roomHeld + size > DECODE_ROOM_SHARED && !s_idleRooms.empty())
			{
				DecodeRoom *oldest = s_idleRooms.front();
				s_idleRooms.pop_front();
				oldest->idle = false;
				dropRoom(*oldest);
			}
			if (s_roomHeld + size <= DECODE_ROOM_SHARED)
			{
				if (waiting)
				{
					s_roomWaiters.pop_front();
					s_roomCv.notify_all(); // the next in line may fit too
				}
				s_roomHeld += size;
				return true;
			}
		}
		if (!waiting)
		{
			s_roomWaiters.push_back(&room);
			waiting = true;
		}
		uint64_t generation = s_roomGeneration;
		lock.unlock();
		bool closing = id != 0 && isClosing(id);
		lock.lock();
		if (closing)
		{
			unlist(s_roomWaiters, room);
			s_roomCv.notify_all();
			return false;
		}
		if (generation == s_roomGeneration)
			s_roomCv.wait(lock);
	}
}

bool holdsSharedRoom(DecodeRoom &room)
{
	std::lock_guard<std::mutex> lock(s_roomMutex);
	return room.shared;
}

// False when nothing arrives within the time (bytes the TLS session holds count as arrived).
bool readableWithin(int fd, TlsSession *tls, int milliseconds)
{
	if (tls)
	{
		std::lock_guard<std::mutex> lock(tls->mutex);
		if (SSL_has_pending(tls->ssl))
			return true;
	}
	struct pollfd ready = {fd, POLLIN, 0};
	return poll(&ready, 1, milliseconds) != 0;
}

// Takes the room for a frame (an idle room is no longer up for taking back); true when it
// already holds size bytes.
bool claimRoom(DecodeRoom &room, size_t size)
{
	std::lock_guard<std::mutex> lock(s_roomMutex);
	unlistIdle(room);
	return room.capacity >= size;
}

// Replaces a claimed room with one of size bytes; what the room held is not kept.
bool growRoom(uint16_t id, DecodeRoom &room, size_t size)
{
	std::unique_lock<std::mutex> lock(s_roomMutex);
	dropRoom(room);
	if (size <= DECODE_ROOM_OWN)
	{
		lock.unlock();
		room.data = static_cast<uint8_t *>(malloc(size));
		if (!room.data)
			return false;
		room.capacity = size;
		return true;
	}
	if (!reserveShared(lock, id, room, size))
		return false;
	// Mapped apart from the heap, so that the pages go back to the system when it is dropped.
	void *data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (data == MAP_FAILED)
	{
		s_roomHeld -= size;
		s_roomCv.notify_all();
		return false;
	}
	room.data = static_cast<uint8_t *>(data);
	room.capacity = size;
	room.shared = true;
	return true;
}

// Reads a frame body of size bytes into the receive buffer. A buffer already large enough
// takes it in one read; otherwise the buffer doubles (from kReceiveStep, keeping what came)
// each time it is full, so its size follows the bytes that actually arrive.
int readBody(uint16_t id, int fd, TlsSession *tls, std::vector<uint8_t> &buffer, size_t size, int *errorOut)
{
	size_t done = 0;
	int result = 1;
	while (done < size)
	{
		if (buffer.size() < size && (buffer.size() <= done || buffer.size() < kReceiveStep))
		{
			buffer.resize(std::min(size, std::max(kReceiveStep, 2 * buffer.size())));
#ifdef PONTIS_TEST_HOOKS
			size_t largest = s_largestReceiveBuffer;
			while (buffer.size() > largest && !s_largestReceiveBuffer.compare_exchange_weak(largest, buffer.size()))
			{
			}
#endif
		}
		size_t chunk = std::min(size, buffer.size()) - done;
		result = TCPServer_readExact(id, fd, tls, buffer.data() + done, chunk, errorOut);
		if (result <= 0)
			return result;
		done += chunk;
	}
	return result;
}

void rxEndLine(uint16_t id, bool body, int result, int error, bool tls)
{
	bool quiet = true;
	withConnection(id, [&](TCPConnection &c) { quiet = c.closing || c.txEnded; });
	if (quiet)
		return;
	if (!body && result == 0)
	{
		Log_print(KMUSB_LOG_INFO, "Connection %d remotely disconnected gracefully (rx msg size)", id);
		return;
	}
	int systemError = tls ? errno : error;
	if (systemError == ECONNRESET)
	{
		Log_print(KMUSB_LOG_INFO, "Connection %d remotely disconnected abruptly (%s)", id,
			body ? "rx msg data" : "rx msg size");
		return;
	}
	Log_print(KMUSB_LOG_INFO, "Connection %d receiving msg %s didnt complete due to error %d, %s", id,
		body ? "data" : "size", error, strerror(systemError));
}

void TCPServer_rxThread(uint16_t id)
{
	int fd = -1;
	TlsSession *tls = nullptr;
	withConnection(id, [&](TCPConnection &c) {
		fd = c.socket;
		tls = c.tls;
	});
	std::vector<uint8_t> receiveBuffer(1); // an empty body still decodes from a valid pointer
	DecodeRoom room;
	while (fd >= 0 && !isClosing(id))
	{
		if (holdsSharedRoom(room) && !readableWithin(fd, tls, kRoomQuietMs))
			TCPServer_freeDecodeRoom(room);
		uint8_t frameHeader[FRAME_HEADER_SIZE];
		int error = 0;
		int result = TCPServer_readExact(id, fd, tls, frameHeader, sizeof(frameHeader), &error);
		if (result <= 0)
		{
			rxEndLine(id, false, result, error, tls != nullptr);
			break;
		}
		uint32_t compressedSize = Protocol_getU32(frameHeader);
		uint32_t size = Protocol_getU32(frameHeader + 4);
		if (compressedSize > MSG_MAX_SIZE || size > MSG_MAX_SIZE)
		{
			Log_print(KMUSB_LOG_ERR, "Error received message is too big (comp=%u, uncomp=%u)", compressedSize, size);
			break;
		}
		uint32_t bodySize = compressedSize ? compressedSize : size;
		if (bodySize > 0)
		{
			result = readBody(id, fd, tls, receiveBuffer, bodySize, &error);
			if (result <= 0)
			{
				rxEndLine(id, true, result, error, tls != nullptr);
				break;
			}
		}
		uint8_t *message = nullptr;
		FrameDecodeResult decoded =
			TCPServer_decodeFrame(id, compressedSize, size, receiveBuffer.data(), room, &message);
		if (decoded == FRAME_UNDECODABLE)
		{
			Log_print(KMUSB_LOG_ERR, "Error decompressing message");
			break;
		}
		if (decoded == FRAME_NO_ROOM)
		{
			if (!isClosing(id))
				Log_print(KMUSB_LOG_ERR, "Error, no memory for a message of %u bytes on connection %u", size, id);
			break;
		}
		if (decoded == FRAME_MALFORMED)
		{
			Log_print(KMUSB_LOG_WARNING, "Warning, dropped a malformed message of %u bytes on connection %u", size,
				id);
			TCPServer_freeDecodeRoom(room);
			continue;
		}
		withConnection(id, [&](TCPConnection &c) {
			if (c.awaitingTraffic)
			{
				c.activitySeconds = nowSeconds();
				c.awaitingTraffic = 0;
			}
		});
		if (s_traceMsgs)
			Log_print(KMUSB_LOG_DEBUG, "rx:t=%d,a=%u,s=%u", Protocol_type(message), Protocol_address(message),
				Protocol_payloadLength(message));
		Protocol_dispatch(id, message);
		TCPServer_frameDone(room);
	}
	TCPServer_freeDecodeRoom(room);
	withConnection(id, [&](TCPConnection &c) { c.rxEnded = 1; });
}

void TCPServer_txThread(uint16_t id)
{
	uint32_t compressionLimit = static_cast<uint32_t>(Config_getInt("CompressionLimit", "384"));
	int fd = -1;
	TlsSession *tls = nullptr;
	SyncList *queue = nullptr;
	withConnection(id, [&](TCPConnection &c) {
		fd = c.socket;
		tls = c.tls;
		queue = c.sendQueue;
	});
	std::vector<uint8_t> compressBuffer;
	uint64_t written = 0; // the last message's bytes, counted off at the next look-up
	for (;;)
	{
		bool closing = true;
		withConnection(id, [&](TCPConnection &c) {
			closing = c.closing != 0;
			c.queuedBytes -= std::min(c.queuedBytes, written);
		});
		written = 0;
		if (!queue || closing)
			break;
		auto *message = static_cast<uint8_t *>(SyncList_pop(queue));
		if (!message)
			break;
		written = queuedSize(message);
		const uint8_t *frame = nullptr;
		size_t frameLength = 0;
		if (!TCPServer_encodeFrame(message, compressionLimit, compressBuffer, &frame, &frameLength))
		{
			Log_print(KMUSB_LOG_ERR, "Error processing message (type %u). It is too big (%llu bytes) to transmit",
				Protocol_type(message),
				static_cast<unsigned long long>(Protocol_payloadLength(message)) + MSG_HEADER_SIZE);
			Protocol_freeMessage(message);
			break;
		}
		if (s_traceMsgs)
			Log_print(KMUSB_LOG_DEBUG, "tx:t=%d,a=%u,s=%u", Protocol_type(message), Protocol_address(message),
				Protocol_payloadLength(message));
		int error = 0;
		int result = TCPServer_writeAll(id, fd, tls, frame, frameLength, &error);
		Protocol_freeMessage(message);
		if (result > 0)
			continue;
		bool quiet = true;
		withConnection(id, [&](TCPConnection &c) { quiet = c.closing || c.rxEnded; });
		if (!quiet)
		{
			if (result < 0 && tls)
				Log_print(KMUSB_LOG_INFO, "Connection %d sending msg didnt complete due to error %d, %s", id, error,
					"SSL error");
			else if (result < 0)
				Log_print(KMUSB_LOG_INFO, "Connection %d sending msg didnt complete due to error %d, %s", id, error,
					strerror(error));
			else
				Log_print(KMUSB_LOG_INFO, "Connection %d remotely disconnected gracefully (tx)", id);
		}
		break;
	}
	withConnection(id, [&](TCPConnection &c) { c.txEnded = 1; });
}

// Adds a message to the connection's send queue under the table's lock. False, with the
// connection marked for removal, when the queue would pass its limit; the caller frees the
// message. A single message goes in whatever its size when nothing waits.
bool appendToQueue(TCPConnection &c, uint8_t *message, bool *overflowed)
{
	*overflowed = false;
	if (!c.sendQueue || c.sendOverflow)
		return false;
	uint64_t size = queuedSize(message);
	if (c.queuedBytes > 0 && c.queuedBytes + size > kSendQueueLimit)
	{
		c.sendOverflow = true;
		*overflowed = true;
		return false;
	}
	SyncList_append(c.sendQueue, message);
	c.queuedBytes += size;
	return true;
}

// Logged outside the table's lock; the watchdog, woken, removes the connection.
void reportOverflow(uint16_t id)
{
	Log_print(KMUSB_LOG_WARNING,
		"Warning, connection %u does not read its messages (more than %llu bytes wait), dropping it", id,
		static_cast<unsigned long long>(kSendQueueLimit));
	wakeSleepers();
}

int readPingInterval()
{
	// A period below one second would spin.
	int interval = Config_getInt("PingInterval", "4");
	return interval < 1 ? 1 : interval;
}

void TCPServer_pingThread(uint16_t id)
{
	int interval = readPingInterval();
	auto next = std::chrono::steady_clock::now() + std::chrono::seconds(interval);
	while (!isClosing(id))
	{
		auto now = std::chrono::steady_clock::now();
		if (now >= next)
		{
			next += std::chrono::seconds(interval);
			if (uint8_t *ping = Protocol_buildPing())
				TCPServer_queueMessage(id, ping);
			continue;
		}
		sleepFor(std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now),
			std::chrono::milliseconds(1000)));
	}
}

void TCPServer_pingWatchdogThread(uint16_t id)
{
	int interval = readPingInterval();
	for (;;)
	{
		sleepFor(std::chrono::milliseconds(1000));
		bool closing = true;
		bool overflow = false;
		int64_t idle = 2147483647;
		withConnection(id, [&](TCPConnection &c) {
			closing = c.closing != 0;
			overflow = c.sendOverflow;
			idle = nowSeconds() - c.activitySeconds;
			if (idle > interval)
				c.awaitingTraffic = 1;
		});
		if (closing)
			break;
		if (overflow)
		{
			TCPServer_removeConnection(id, "send queue full");
			break;
		}
		if (idle > s_pingTimeout)
		{
			TCPServer_removeConnection(id, "timeout");
			break;
		}
	}
	detachedEnd();
}

bool setNoDelay(int fd, const sockaddr_storage &peer)
{
	int on = 1;
	if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0)
		return true;
	int error = errno;
	char text[INET6_ADDRSTRLEN] = "";
	Util_addressToText(reinterpret_cast<const sockaddr *>(&peer), text, sizeof(text));
	Log_print(KMUSB_LOG_ERR, "Error %d setting TCP_NODELAY for client %s, %s", error, text, strerror(error));
	return false;
}

bool connectionIdInUse(uint16_t id)
{
	return withConnection(id, [](TCPConnection &) {});
}

// Creates the record and starts its threads; the socket belongs to the connection after.
void addConnection(int fd, TlsSession *tls, const sockaddr_storage &peer)
{
	std::lock_guard<std::mutex> addLock(s_addMutex);
	if (s_stop)
	{
		freeTls(tls);
		close(fd);
		return;
	}
	uint16_t newId = Util_nextId(connectionIdInUse);
	if (newId == 0)
	{
		Log_print(KMUSB_LOG_ERR, "Error, no free connection id");
		freeTls(tls);
		close(fd);
		return;
	}
	auto *connection = new TCPConnection;
	connection->id = newId;
	Util_readUuid(connection->identifier);
	connection->socket = fd;
	connection->tls = tls;
	connection->peer = peer;
	connection->sendQueue = SyncList_create();
	connection->passwords = SyncList_create();
	connection->activitySeconds = nowSeconds();
	uint16_t id = connection->id;
	char text[INET6_ADDRSTRLEN] = "";
	Util_addressToText(reinterpret_cast<const sockaddr *>(&peer), text, sizeof(text));
	Log_print(KMUSB_LOG_INFO, "%s connected as connection %u", text, id);
	SyncList_append(s_table, connection);
	std::thread tx(TCPServer_txThread, id);
	std::thread rx(TCPServer_rxThread, id);
	std::thread ping(TCPServer_pingThread, id);
	withConnection(id, [&](TCPConnection &c) {
		c.txThread = std::move(tx);
		c.rxThread = std::move(rx);
		c.pingThread = std::move(ping);
	});
	detachedBegin();
	std::thread(TCPServer_pingWatchdogThread, id).detach();
}

// NODELAY, the handshake when TLS is on, then the record. Closes the socket on failure.
void setUpConnection(int fd, const sockaddr_storage &peer)
{
	if (!setNoDelay(fd, peer))
	{
		close(fd);
		return;
	}
	TlsSession *tls = nullptr;
	if (Server_getIdentity()->tlsCertPath)
	{
		tls = TCPServer_sslAccept(fd);
		if (!tls)
		{
			close(fd);
			return;
		}
	}
	addConnection(fd, tls, peer);
}

int TCPServer_openListener(int port)
{
	if (Server_getIdentity()->tlsCertPath)
	{
		OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
		s_tlsLibraryUsed = true;
	}
	char *networkInterface = Config_getString("NetworkInterface", nullptr, true);
	std::string portText = std::to_string(port);
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_protocol = IPPROTO_TCP;
	hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
	struct addrinfo *addresses = nullptr;
	int resolved = getaddrinfo(networkInterface, portText.c_str(), &hints, &addresses);
	if (resolved != 0)
	{
		Log_print(KMUSB_LOG_ERR, "Error '%s' calling getaddrinfo for %s:%s", gai_strerror(resolved),
			networkInterface ? networkInterface : "", portText.c_str());
		fprintf(stderr, "Error %d calling getaddrinfo for %s:%s", resolved, networkInterface ? networkInterface : "",
			portText.c_str());
		free(networkInterface);
		return -1;
	}
	struct addrinfo *start = addresses;
	if (!networkInterface && Main_preferIpv6())
	{
		for (struct addrinfo *a = addresses; a; a = a->ai_next)
		{
			if (a->ai_family == AF_INET6)
			{
				start = a;
				break;
			}
		}
	}
	int listener = -1;
	bool ipv6 = false;
	sockaddr_storage bound{};
	for (struct addrinfo *a = start; a && listener < 0; a = a->ai_next)
	{
		int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
		if (fd < 0)
			continue;
		int off = 0;
		int on = 1;
		socklen_t length = sizeof(bound);
		bool ok = (a->ai_family == AF_INET || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == 0) &&
				  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
				  bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 10) == 0 &&
				  getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) == 0;
		if (!ok)
		{
			close(fd);
			continue;
		}
		char service[16] = "";
		char host[NI_MAXHOST] = "";
		if (getnameinfo(reinterpret_cast<sockaddr *>(&bound), length, host, sizeof(host), service, sizeof(service),
				NI_NUMERICHOST | NI_NUMERICSERV) != 0)
		{
			close(fd);
			continue;
		}
		s_listenPort = atoi(service);
		listener = fd;
		ipv6 = a->ai_family == AF_INET6;
	}
	freeaddrinfo(addresses);
	if (listener >= 0)
	{
		if (networkInterface)
		{
			char text[INET6_ADDRSTRLEN] = "";
			Util_addressToText(reinterpret_cast<sockaddr *>(&bound), text, sizeof(text));
			Log_print(KMUSB_LOG_INFO, "Listening on %s at port %d %s", text, s_listenPort.load(), "");
		}
		else
		{
			Log_print(KMUSB_LOG_INFO, "Listening on %s at port %d %s", "all network interfaces", s_listenPort.load(),
				ipv6 ? "(IPv6 dual-stack)" : "");
		}
	}
	free(networkInterface);
	return listener;
}

void TCPServer_acceptConnection(int listener)
{
	bool outOfResources = false;
	bool handshakesFull = false;
	while (!s_stop)
	{
		struct pollfd pfd = {listener, POLLIN, 0};
		int ready = poll(&pfd, 1, 1000);
		if (ready < 0)
		{
			if (errno == EINTR)
				continue;
			int error = errno;
			Log_print(KMUSB_LOG_ERR, "Error %d selecting server socket, %s", error, strerror(error));
			break;
		}
		if (ready == 0)
			continue;
		bool tls = Server_getIdentity()->tlsCertPath != nullptr;
		uint64_t generation = acceptGeneration();
		if (s_handshakes >= kMaxHandshakes)
		{
			if (!handshakesFull)
				Log_print(KMUSB_LOG_WARNING, "Warning, %d TLS handshakes in progress, new connections wait",
					kMaxHandshakes);
			handshakesFull = true;
			waitAccept(generation);
			continue;
		}
		handshakesFull = false;
		sockaddr_storage peer{};
		socklen_t length = sizeof(peer);
		int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
		if (fd < 0)
		{
			if (errno == EINTR)
				break;
			int error = errno;
			// Out of descriptors or memory the pending connection stays readable: without a
			// pause the loop would spin. One line per episode; a removal ends the wait early.
			bool exhausted = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
			if (!exhausted || !outOfResources)
				Log_print(KMUSB_LOG_ERR, "Error %d accepting a new socket, %s", error, strerror(error));
			if (exhausted)
			{
				outOfResources = true;
				waitAccept(generation);
			}
			continue;
		}
		if (outOfResources)
		{
			Log_print(KMUSB_LOG_INFO, "Accepting new sockets again");
			outOfResources = false;
		}
		if (tls)
		{
			// The handshake runs on its own thread, so a silent peer does not hold up others.
			detachedBegin();
			++s_handshakes;
			std::thread([fd, peer] {
				setUpConnection(fd, peer);
				--s_handshakes;
				wakeAccept();
				detachedEnd();
			}).detach();
		}
		else
		{
			setUpConnection(fd, peer);
		}
	}
	shutdown(listener, SHUT_RDWR);
	close(listener);
}

uint16_t firstRemovableConnection(bool *anyLeft)
{
	uint16_t id = 0;
	*anyLeft = false;
	forEachConnection([&](TCPConnection &c) {
		*anyLeft = true;
		if (!id && !c.removing)
			id = c.id;
	});
	return id;
}

struct ListenStart
{
	std::mutex mutex;
	std::condition_variable cv;
	bool done = false;
	bool result = false;
};

// The one port the server listens on: SSLPort with TLS, TCPPort without; -1 when out of range.
int TCPServer_getPorts()
{
	bool tls = Server_getIdentity()->tlsCertPath != nullptr;
	return tls ? Config_getPort("SSLPort", "7574") : Config_getPort("TCPPort", "7575");
}

void TCPServer_listenThread(ListenStart *start)
{
	int port = TCPServer_getPorts();
	int listener;
	{
		std::lock_guard<std::mutex> lock(start->mutex);
		listener = port < 0 ? -1 : TCPServer_openListener(port);
		s_listenSocket = listener;
		start->result = listener >= 0;
		start->done = true;
		start->cv.notify_all();
	}
	if (listener < 0)
		return;
	TCPServer_acceptConnection(listener);
	// An add in flight finishes here; later ones see the stop flag.
	{
		std::lock_guard<std::mutex> addLock(s_addMutex);
	}
	for (;;)
	{
		bool anyLeft = false;
		uint16_t id = firstRemovableConnection(&anyLeft);
		if (!anyLeft)
			break;
		if (id)
			TCPServer_removeConnection(id, "server shutdown");
		else
			sleepFor(std::chrono::milliseconds(10)); // another remover is finishing
	}
}

bool sameAddress(const sockaddr_storage &a, const sockaddr *b, socklen_t length)
{
	sockaddr_storage other{};
	memcpy(&other, b, std::min<size_t>(length, sizeof(other)));
	return memcmp(&a, &other, sizeof(other)) == 0;
}

// A reverse client's socket, connected to address, is set up like an accepted one.
void TCPServer_addOutgoingConnection(int fd, const struct addrinfo *address)
{
	sockaddr_storage peer{};
	memcpy(&peer, address->ai_addr, std::min<size_t>(address->ai_addrlen, sizeof(peer)));
	setUpConnection(fd, peer);
}

// Connects with a time limit; the socket is blocking again on success.
int connectWithTimeout(const struct addrinfo *address)
{
	int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
	if (fd < 0)
		return -1;
	setBlocking(fd, false);
	if (connect(fd, address->ai_addr, address->ai_addrlen) != 0)
	{
		if (errno != EINPROGRESS)
		{
			close(fd);
			return -1;
		}
		int pending = 0;
		socklen_t length = sizeof(pending);
		if (!waitSocket(fd, POLLOUT, kReverseConnectSeconds * 1000) ||
			getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0)
		{
			close(fd);
			return -1;
		}
	}
	setBlocking(fd, true);
	return fd;
}

// The resolver keeps only the low 16 bits of a numeric port, so a number outside 0-65535
// would reach another port. Texts that are not a number are left to the resolver.
bool portOutOfRange(const std::string &text)
{
	const char *start = text.c_str();
	char *end = nullptr;
	errno = 0;
	long long value = strtoll(start, &end, 10);
	if (end == start || *end != '\0')
		return false;
	return errno == ERANGE || value < 0 || value > 65535;
}

void TCPServer_connectReverseClient(const char *list)
{
	for (const std::string &entry : Util_splitCommas(list))
	{
		if (s_stop)
			break;
		std::string host = entry;
		std::string port;
		size_t colon = entry.rfind(':');
		if (colon != std::string::npos)
		{
			host = entry.substr(0, colon);
			port = entry.substr(colon + 1);
			if (portOutOfRange(port))
			{
				Log_print(KMUSB_LOG_ERR, "Error, invalid port in reverse client %s", entry.c_str());
				continue;
			}
		}
		else
		{
			char *defaultPort = Config_getString("ReverseClientsPort", "7573", true);
			port = defaultPort ? defaultPort : "7573";
			free(defaultPort);
			if (portOutOfRange(port))
			{
				Log_print(KMUSB_LOG_ERR, "Error, invalid value for property \"ReverseClientsPort\"");
				continue;
			}
		}
		struct addrinfo hints;
		memset(&hints, 0, sizeof(hints));
		hints.ai_family = AF_UNSPEC;
		hints.ai_socktype = SOCK_STREAM;
		hints.ai_protocol = IPPROTO_TCP;
		hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
		struct addrinfo *addresses = nullptr;
		int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
		if (resolved != 0)
		{
			Log_print(KMUSB_LOG_WARNING, "Error '%s' calling getaddrinfo for reverse client %s:%s",
				gai_strerror(resolved), host.c_str(), port.c_str());
			continue;
		}
		bool connected = false;
		forEachConnection([&](TCPConnection &c) {
			for (struct addrinfo *a = addresses; a; a = a->ai_next)
			{
				if (sameAddress(c.peer, a->ai_addr, a->ai_addrlen))
					connected = true;
			}
		});
		for (struct addrinfo *a = addresses; a && !connected; a = a->ai_next)
		{
			int fd = connectWithTimeout(a);
			if (fd < 0)
				continue;
			TCPServer_addOutgoingConnection(fd, a);
			connected = true;
		}
		freeaddrinfo(addresses);
	}
}

void TCPServer_reverseClientsThread()
{
	int period = Config_getInt("ReverseClientsRetryPeriod", "15");
	if (period < 1)
		period = 1;
	while (!s_stop)
	{
		if (char *list = Config_getString("ReverseClients", nullptr, false))
		{
			TCPServer_connectReverseClient(list);
			free(list);
		}
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(period);
		while (!s_stop && std::chrono::steady_clock::now() < until)
			sleepFor(std::chrono::milliseconds(1000));
	}
}

void freeQueuedMessage(void *item, void *)
{
	Protocol_freeMessage(static_cast<uint8_t *>(item));
}
} // namespace

bool TCPServer_encodeFrame(uint8_t *message, uint32_t compressionLimit, std::vector<uint8_t> &compressBuffer,
	const uint8_t **frame, size_t *length)
{
	uint64_t size = static_cast<uint64_t>(Protocol_payloadLength(message)) + MSG_HEADER_SIZE;
	if (size > MSG_MAX_SIZE)
		return false;
	uint8_t *spare = message - FRAME_HEADER_SIZE;
	Protocol_putU32(spare, 0);
	Protocol_putU32(spare + 4, static_cast<uint32_t>(size));
	*frame = spare;
	*length = FRAME_HEADER_SIZE + size;
	if (size > compressionLimit)
	{
		growBuffer(compressBuffer, size + FRAME_HEADER_SIZE);
		int compressed = LZ4_compress_default(reinterpret_cast<const char *>(message),
			reinterpret_cast<char *>(compressBuffer.data() + FRAME_HEADER_SIZE), static_cast<int>(size),
			static_cast<int>(size));
		if (compressed > 0)
		{
			Protocol_putU32(compressBuffer.data(), static_cast<uint32_t>(compressed));
			Protocol_putU32(compressBuffer.data() + 4, static_cast<uint32_t>(size));
			*frame = compressBuffer.data();
			*length = FRAME_HEADER_SIZE + static_cast<size_t>(compressed);
		}
	}
	return true;
}

int64_t TCPServer_lz4DecodedLength(const uint8_t *block, size_t length, size_t limit)
{
	size_t at = 0;
	uint64_t out = 0;
	// A 4-bit length of 15 goes on in bytes, each added, until one below 255.
	auto longer = [&](uint64_t &value) {
		uint8_t more = 255;
		while (more == 255)
		{
			if (at >= length)
				return false;
			more = block[at++];
			value += more;
		}
		return true;
	};
	for (;;)
	{
		if (at >= length)
			return -1;
		uint8_t token = block[at++];
		uint64_t literals = token >> 4;
		if ((literals == 15 && !longer(literals)) || literals > length - at)
			return -1;
		at += literals;
		out += literals;
		if (out > limit)
			return -1;
		// The last sequence is literals alone.
		if (at == length)
			return static_cast<int64_t>(out);
		if (length - at < 2)
			return -1;
		uint32_t offset = static_cast<uint32_t>(block[at]) | static_cast<uint32_t>(block[at + 1]) << 8;
		at += 2;
		uint64_t match = token & 15;
		if (offset == 0 || offset > out || (match == 15 && !longer(match)))
			return -1;
		out += match + 4;
		if (out > limit)
			return -1;
	}
}

FrameDecodeResult TCPServer_decodeFrame(uint16_t connectionId, uint32_t compressedSize, uint32_t size, uint8_t *body,
	DecodeRoom &room, uint8_t **message)
{
	*message = body;
	if (compressedSize)
	{
		// Room the connection has takes the block as it comes. Shared room is made for what
		// the block decodes to, never for what the header claims (reading the sequences costs
		// about as much as decoding them, so only then); a block that decodes to more than
		// the size is as undecodable as one the decoder refuses.
		if (!claimRoom(room, size ? size : 1))
		{
			if (size > DECODE_ROOM_OWN)
			{
				int64_t length = TCPServer_lz4DecodedLength(body, compressedSize, size);
				if (length < 0)
					return FRAME_UNDECODABLE;
				if (static_cast<uint64_t>(length) != size)
					return FRAME_MALFORMED;
			}
			if (!growRoom(connectionId, room, size ? size : 1))
				return FRAME_NO_ROOM;
		}
		int decompressed = LZ4_decompress_safe(reinterpret_cast<const char *>(body),
			reinterpret_cast<char *>(room.data), static_cast<int>(compressedSize), static_cast<int>(size));
		if (decompressed < 0)
			return FRAME_UNDECODABLE;
		// Handlers read payloads by the length field: it must agree with what arrived.
		if (static_cast<uint32_t>(decompressed) != size)
			return FRAME_MALFORMED;
		*message = room.data;
	}
	if (size < MSG_HEADER_SIZE || Protocol_payloadLength(*message) != size - MSG_HEADER_SIZE)
		return FRAME_MALFORMED;
	return FRAME_OK;
}

void TCPServer_frameDone(DecodeRoom &room)
{
	if (!room.shared)
		return;
	std::lock_guard<std::mutex> lock(s_roomMutex);
	if (s_roomWaiters.empty())
	{
		room.idle = true;
		s_idleRooms.push_back(&room);
		return;
	}
	dropRoom(room);
	s_roomCv.notify_all();
}

void TCPServer_freeDecodeRoom(DecodeRoom &room)
{
	std::lock_guard<std::mutex> lock(s_roomMutex);
	unlistIdle(room);
	bool shared = room.shared;
	dropRoom(room);
	if (shared)
		s_roomCv.notify_all();
}

size_t TCPServer_sharedDecodeRoom()
{
	std::lock_guard<std::mutex> lock(s_roomMutex);
	return s_roomHeld;
}

bool TCPServer_init()
{
	if (!Protocol_init())
		return false;
	s_pingTimeout = Config_getInt("PingTimeout", "9");
	s_table = SyncList_create();
#ifdef PONTIS_TEST_HOOKS
	s_largestReceiveBuffer = 0;
#endif
	s_traceMsgs = Config_getBool("TraceMsgs", "0");
	return true;
}

bool TCPServer_connect()
{
	ListenStart start;
	s_running = true;
	s_stop = false;
	std::unique_lock<std::mutex> lock(start.mutex);
	try
	{
		s_listenThread = std::thread(TCPServer_listenThread, &start);
	}
	catch (const std::system_error &error)
	{
		int code = error.code().value();
		Log_print(KMUSB_LOG_ERR, "TCPServer_connect failed, pthread_create returned %d (%s)", code, strerror(code));
		s_running = false;
		return false;
	}
	start.cv.wait(lock, [&] { return start.done; });
	lock.unlock();
	if (!start.result)
	{
		s_listenThread.join();
		s_running = false;
		return false;
	}
	s_reverseStarted = true;
	s_reverseThread = std::thread(TCPServer_reverseClientsThread);
	return true;
}

void TCPServer_stop()
{
	if (!s_running)
		return;
	s_stop = true;
	wakeSleepers();
	wakeAccept();
	if (s_listenThread.joinable())
		s_listenThread.join();
	if (s_reverseStarted && s_reverseThread.joinable())
	{
		s_reverseThread.join();
		s_reverseStarted = false;
	}
	// Connections added by the reverse-client thread after the listener's sweep.
	for (;;)
	{
		bool anyLeft = false;
		uint16_t id = firstRemovableConnection(&anyLeft);
		if (!anyLeft)
			break;
		if (id)
			TCPServer_removeConnection(id, "server shutdown");
		else
			sleepFor(std::chrono::milliseconds(10));
	}
	waitDetached();
	// Binds and renames in flight finish before the device manager stops.
	Protocol_waitIdle();
	s_running = false;
	s_listenPort = 0;
}

void TCPServer_cleanup()
{
	Protocol_shutdown();
	if (s_table)
	{
		SyncList_destroy(s_table);
		s_table = nullptr;
	}
	if (s_tlsLibraryUsed)
	{
		// OpenSSL 3 releases its tables at exit by itself.
		s_tlsLibraryUsed = false;
	}
}

void TCPServer_removeConnection(uint16_t id, const char *reason)
{
	bool claimed = false;
	withConnection(id, [&](TCPConnection &c) {
		if (!c.removing)
		{
			c.removing = true;
			claimed = true;
		}
	});
	if (!claimed)
		return;
	DeviceManager_unbindConnection(id);
	int fd = -1;
	std::thread rx, ping, tx;
	SyncList *queue = nullptr;
	SyncList *passwords = nullptr;
	TlsSession *tls = nullptr;
	withConnection(id, [&](TCPConnection &c) {
		c.closing = 1;
		fd = c.socket;
		c.socket = -1;
		rx = std::move(c.rxThread);
		ping = std::move(c.pingThread);
		tx = std::move(c.txThread);
		queue = c.sendQueue;
		tls = c.tls;
	});
	wakeSleepers();
	wakeRoomWaiters();
	// Shut down first and close only after the threads are gone, so the number is not reused
	// under a thread still reading it.
	if (fd >= 0)
		shutdown(fd, SHUT_RDWR);
	std::thread::id self = std::this_thread::get_id();
	if (rx.joinable())
		rx.get_id() == self ? rx.detach() : rx.join();
	if (ping.joinable())
		ping.get_id() == self ? ping.detach() : ping.join();
	if (queue)
		SyncList_append(queue, nullptr);
	if (tx.joinable())
		tx.get_id() == self ? tx.detach() : tx.join();
	withConnection(id, [&](TCPConnection &c) {
		c.sendQueue = nullptr;
		passwords = c.passwords;
		c.passwords = nullptr;
		c.tls = nullptr;
	});
	if (queue)
	{
		SyncList_clear(queue, freeQueuedMessage, nullptr);
		SyncList_destroy(queue);
	}
	if (passwords)
	{
		SyncList_clear(passwords, SyncList_freeItem, nullptr);
		SyncList_destroy(passwords);
	}
	freeTls(tls);
	if (fd >= 0)
		close(fd);
	wakeAccept();
	Log_print(KMUSB_LOG_INFO, "Connection %u successfully removed (reason:%s)", id, reason);
	TCPConnection *record = nullptr;
	SyncList_removeIf(
		s_table, matchId, [](void *item, void *arg) { *static_cast<TCPConnection **>(arg) = static_cast<TCPConnection *>(item); },
		&id, &record);
	delete record;
}

void TCPServer_queueMessage(uint16_t id, uint8_t *message)
{
	if (!message)
		return;
	bool queued = false;
	bool overflowed = false;
	withConnection(id, [&](TCPConnection &c) { queued = appendToQueue(c, message, &overflowed); });
	if (!queued)
		Protocol_freeMessage(message);
	if (overflowed)
		reportOverflow(id);
}

void TCPServer_broadcastMessage(uint8_t *message)
{
	if (!message)
		return;
	std::vector<uint16_t> ids;
	forEachConnection([&](TCPConnection &c) { ids.push_back(c.id); });
	for (uint16_t id : ids)
		TCPServer_queueMessage(id, Protocol_copyMessage(message));
	Protocol_freeMessage(message);
}

void TCPServer_forwardMessage(const uint8_t identifier[16], const uint8_t *message)
{
	if (!s_table)
		return;
	uint16_t id = 0;
	bool overflowed = false;
	SyncList_visitFirst(
		s_table,
		[identifier](void *item) { return memcmp(static_cast<TCPConnection *>(item)->identifier, identifier, 16) == 0; },
		[&](void *item) {
			auto *c = static_cast<TCPConnection *>(item);
			uint8_t *copy = Protocol_copyMessage(message);
			id = c->id;
			if (!copy || !appendToQueue(*c, copy, &overflowed))
				Protocol_freeMessage(copy);
		});
	if (overflowed)
		reportOverflow(id);
}

void TCPServer_touch(uint16_t id)
{
	withConnection(id, [&](TCPConnection &c) { c.activitySeconds = nowSeconds(); });
}

int TCPServer_getListenPort()
{
	return s_listenPort;
}

unsigned TCPServer_connectionCount()
{
	return s_table ? SyncList_count(s_table) : 0;
}

bool TCPServer_isOpen(uint16_t id)
{
	bool open = false;
	withConnection(id, [&](TCPConnection &c) { open = !c.removing; });
	return open;
}

#ifdef PONTIS_TEST_HOOKS
size_t TCPServer_largestReceiveBufferForTest()
{
	return s_largestReceiveBuffer;
}

size_t TCPServer_decodeRoomWaitersForTest()
{
	std::lock_guard<std::mutex> lock(s_roomMutex);
	return s_roomWaiters.size();
}
#endif

void TCPServer_setClientId(uint16_t id, const char *text)
{
	withConnection(id, [&](TCPConnection &c) { Util_copyText(c.clientId, sizeof(c.clientId), text); });
}

void TCPServer_getClientId(uint16_t id, char buffer[64])
{
	buffer[0] = 0;
	withConnection(id, [&](TCPConnection &c) { memcpy(buffer, c.clientId, sizeof(c.clientId)); });
}

void TCPServer_setClientInfo(uint16_t id, const char *text)
{
	withConnection(id, [&](TCPConnection &c) { Util_copyText(c.clientInfo, sizeof(c.clientInfo), text); });
}

void TCPServer_getClientInfo(uint16_t id, char buffer[64])
{
	buffer[0] = 0;
	withConnection(id, [&](TCPConnection &c) { memcpy(buffer, c.clientInfo, sizeof(c.clientInfo)); });
}

void TCPServer_getIdentifier(uint16_t id, uint8_t buffer[16])
{
	memset(buffer, 0, 16);
	withConnection(id, [&](TCPConnection &c) { memcpy(buffer, c.identifier, 16); });
}

void TCPServer_getPeerAddress(uint16_t id, uint8_t buffer[128])
{
	memset(buffer, 0, 128);
	withConnection(id, [&](TCPConnection &c) { memcpy(buffer, &c.peer, 128); });
}

void TCPServer_setDevicePassword(uint16_t id, const DevicePasswordEntry *entry)
{
	auto *copy = static_cast<DevicePasswordEntry *>(malloc(sizeof(DevicePasswordEntry)));
	memcpy(copy, entry, sizeof(DevicePasswordEntry));
	bool stored = false;
	withConnection(id, [&](TCPConnection &c) {
		if (!c.passwords)
			return;
		SyncList_replace(
			c.passwords,
			[](void *item, void *key) {
				return static_cast<DevicePasswordEntry *>(item)->address == *static_cast<uint32_t *>(key);
			},
			SyncList_freeItem, nullptr, &copy->address, nullptr, nullptr, copy);
		stored = true;
	});
	if (!stored)
		free(copy);
}

char *TCPServer_findDevicePassword(uint16_t id, uint32_t address)
{
	char *result = nullptr;
	withConnection(id, [&](TCPConnection &c) {
		if (!c.passwords)
			return;
		struct Context
		{
			uint32_t address;
			char **result;
		} context{address, &result};
		SyncList_forEach(
			c.passwords,
			[](void *item, void *key) {
				return static_cast<DevicePasswordEntry *>(item)->address == static_cast<Context *>(key)->address;
			},
			[](void *item, void *arg) {
				auto *entry = static_cast<DevicePasswordEntry *>(item);
				*static_cast<Context *>(arg)->result = strndup(entry->password, sizeof(entry->password));
			},
			&context, &context, 1);
	});
	return result;
}
