/*
 * Speaks the client end of the protocol over a blocking TCP socket, plain or TLS. A frame is an
 * 8-byte head (compressed size, zero for an uncompressed message, then message size) and the
 * message itself, which opens with a 33-byte header. Send builds the message, frames it and hands
 * it to WriteAll, while Receive undoes those steps with ReadExact. Connect or Adopt must supply
 * the socket first. From then on a set m_ssl routes the reads and writes through TLS.
 */
#include "usbserver/tests/support/kmusbclient.h"

#include <lz4.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kmusbtest
{
namespace
{
// Writes in place, lowest byte first, so the vector must already hold offset + 4 bytes: 33 becomes
// 21 00 00 00 in hex.
void Put32(std::vector<uint8_t> &out, size_t offset, uint32_t value)
{
	for (int i = 0; i < 4; ++i)
		out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t Get32(const uint8_t *p)
{
	uint32_t value = 0;
	for (int i = 3; i >= 0; --i)
		value = value << 8 | p[i];
	return value;
}

int64_t NowMs()
{
	// The steady clock keeps deadlines right when the wall clock is set during a wait.
	return std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now().time_since_epoch())
		.count();
}
} // namespace

uint32_t ClientMessage::U32(size_t offset) const
{
	// A field that does not fit whole in the payload reads as all ones instead of touching bytes
	// past the end.
	return offset + 4 <= payload.size() ? Get32(payload.data() + offset) : 0xFFFFFFFFu;
}

uint16_t ClientMessage::U16(size_t offset) const
{
	return offset + 2 <= payload.size() ? static_cast<uint16_t>(payload[offset] | payload[offset + 1] << 8) : 0xFFFF;
}

std::string ClientMessage::Text(size_t offset, size_t size) const
{
	if (offset >= payload.size())
		return "";
	// The text ends at the first NUL, after size bytes or at the payload's end, whichever comes
	// first.
	size = std::min(size, payload.size() - offset);
	const char *start = reinterpret_cast<const char *>(payload.data() + offset);
	return std::string(start, strnlen(start, size));
}

KmusbClient::~KmusbClient()
{
	Close();
}

bool KmusbClient::Connect(int port, const ClientTls *tls)
{
	Close();
	m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (m_fd < 0)
		return false;
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(port));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
	{
		Close();
		return false;
	}
	int on = 1;
	// Small frames leave at once instead of waiting for earlier data to be acknowledged.
	setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	if (!tls)
		return true;
	m_ctx = SSL_CTX_new(TLS_client_method());
	if (!m_ctx)
	{
		Close();
		return false;
	}
	if (!tls->certificateFile.empty() &&
		(SSL_CTX_use_certificate_file(m_ctx, tls->certificateFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
			SSL_CTX_use_PrivateKey_file(m_ctx, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1))
	{
		Close();
		return false;
	}
	m_ssl = SSL_new(m_ctx);
	SSL_set_fd(m_ssl, m_fd);
	if (SSL_connect(m_ssl) != 1)
	{
		// OpenSSL's error queue belongs to the thread; an entry left here could distort a later
		// SSL_get_error.
		ERR_clear_error();
		Close();
		return false;
	}
	// With TLS 1.3 a refused client certificate shows only at the first read.
	return true;
}

void KmusbClient::Close()
{
	// SSL_set_fd leaves the descriptor's ownership here, so it is closed separately, after the SSL
	// object that uses it. Resetting each member lets Close run again, as the destructor does
	// after an explicit call.
	if (m_ssl)
	{
		SSL_free(m_ssl);
		m_ssl = nullptr;
	}
	if (m_ctx)
	{
		SSL_CTX_free(m_ctx);
		m_ctx = nullptr;
	}
	if (m_fd >= 0)
	{
		close(m_fd);
		m_fd = -1;
	}
}

std::vector<uint8_t> KmusbClient::BuildMessage(uint8_t type, const std::vector<uint8_t> &payload, uint32_t address,
	const uint32_t words[5])
{
	// Layout: type at 0, four bytes left zero, five words from 5, address at 25, payload length at
	// 29, payload from 33. Null words are sent as zeros.
	std::vector<uint8_t> message(33 + payload.size(), 0);
	message[0] = type;
	for (int i = 0; i < 5; ++i)
		Put32(message, 5 + 4 * i, words ? words[i] : 0);
	Put32(message, 25, address);
	Put32(message, 29, static_cast<uint32_t>(payload.size()));
	if (!payload.empty())
		memcpy(message.data() + 33, payload.data(), payload.size());
	return message;
}

std::vector<uint8_t> KmusbClient::Lz4Block(const std::vector<uint8_t> &bytes)
{
	std::vector<uint8_t> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))));
	int length = LZ4_compress_default(reinterpret_cast<const char *>(bytes.data()),
		reinterpret_cast<char *>(block.data()), static_cast<int>(bytes.size()), static_cast<int>(block.size()));
	// LZ4 returns 0 on failure, which becomes the empty block that Send checks for.
	block.resize(length > 0 ? static_cast<size_t>(length) : 0);
	return block;
}

std::vector<uint8_t> KmusbClient::LiteralsBlock(size_t length)
{
	// A token, a literal count of 15 or more goes on in bytes (255 each until the last), then
	// the literals.
	auto extra = [](size_t n) { return n < 15 ? 0 : (n - 15) / 255 + 1; };
	// Finds the largest literal count whose token, extra length bytes and literals fit. For length
	// 20, count 19 needs 21 bytes, so 18 is taken: token F0, one extra byte 3, 18 literals. For
	// length 16, count 15 needs 17 and 14 gives only 15. Length 0 would wrap here.
	size_t count = length - 1;
	while (count > 0 && 1 + extra(count) + count > length)
		--count;
	std::vector<uint8_t> block;
	block.push_back(static_cast<uint8_t>((count < 15 ? count : 15) << 4));
	if (count >= 15)
	{
		block.insert(block.end(), (count - 15) / 255, 255);
		// The last length byte is needed even when it is zero: a count of 270 is written as 255,
		// 0.
		block.push_back(static_cast<uint8_t>((count - 15) % 255));
	}
	block.insert(block.end(), count, 'L');
	return block;
}

bool KmusbClient::Send(uint8_t type, const std::vector<uint8_t> &payload, uint32_t address, const uint32_t words[5],
	bool compress)
{
	std::vector<uint8_t> message = BuildMessage(type, payload, address, words);
	std::vector<uint8_t> frame(8, 0);
	// The second word is the uncompressed message size in both modes; the first stays zero unless
	// a block follows.
	Put32(frame, 4, static_cast<uint32_t>(message.size()));
	if (compress)
	{
		std::vector<uint8_t> block = Lz4Block(message);
		if (block.empty())
			return false;
		Put32(frame, 0, static_cast<uint32_t>(block.size()));
		frame.insert(frame.end(), block.begin(), block.end());
	}
	else
	{
		frame.insert(frame.end(), message.begin(), message.end());
	}
	return SendRaw(frame);
}

bool KmusbClient::SendRaw(const std::vector<uint8_t> &bytes)
{
	return WriteAll(bytes.data(), bytes.size());
}

bool KmusbClient::WriteAll(const uint8_t *bytes, size_t count)
{
	size_t done = 0;
	while (done < count && m_fd >= 0)
	{
		// Both calls may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
		// to a closed peer into an error instead of a SIGPIPE that ends the process.
		int result = m_ssl ? SSL_write(m_ssl, bytes + done, static_cast<int>(count - done))
						   : static_cast<int>(send(m_fd, bytes + done, count - done, MSG_NOSIGNAL));
		if (result <= 0)
		{
			if (!m_ssl && result < 0 && errno == EINTR)
				continue;
			ERR_clear_error();
			return false;
		}
		done += static_cast<size_t>(result);
	}
	return done == count;
}

bool KmusbClient::ReadExact(uint8_t *buffer, size_t count, int timeoutMs)
{
	// One deadline covers all partial reads, so a peer that trickles bytes cannot stretch the
	// wait.
	int64_t deadline = NowMs() + timeoutMs;
	size_t done = 0;
	while (done < count)
	{
		if (m_fd < 0)
			return false;
		// Bytes already decrypted inside the SSL object are invisible to poll, which could then
		// wait for data that is already here.
		if (!m_ssl || SSL_pending(m_ssl) == 0)
		{
			int64_t left = deadline - NowMs();
			if (left <= 0)
				return false;
			struct pollfd pfd = {m_fd, POLLIN, 0};
			int ready = poll(&pfd, 1, static_cast<int>(left));
			if (ready < 0 && errno == EINTR)
				continue;
			if (ready <= 0)
				return false;
		}
		int result = m_ssl ? SSL_read(m_ssl, buffer + done, static_cast<int>(count - done))
						   : static_cast<int>(recv(m_fd, buffer + done, count - done, 0));
		if (result <= 0)
		{
			if (m_ssl)
			{
				int error = SSL_get_error(m_ssl, result);
				ERR_clear_error();
				// A TLS record without application data can end the read this way; the loop waits
				// again under the same deadline.
				if (error == SSL_ERROR_WANT_READ)
					continue;
			}
			else if (result < 0 && errno == EINTR)
			{
				continue;
			}
			return false;
		}
		done += static_cast<size_t>(result);
	}
	return true;
}

bool KmusbClient::Receive(ClientMessage &out, int timeoutMs)
{
	uint8_t header[8];
	if (!ReadExact(header, sizeof(header), timeoutMs))
		return false;
	uint32_t compressed = Get32(header);
	uint32_t size = Get32(header + 4);
	// Checked before the buffers are allocated: the header must fit, and neither size may pass 16
	// MiB.
	if (size < 33 || size > (16u << 20) || compressed > (16u << 20))
		return false;
	std::vector<uint8_t> body(compressed ? compressed : size);
	if (!ReadExact(body.data(), body.size(), timeoutMs))
		return false;
	std::vector<uint8_t> message(size);
	if (compressed)
	{
		int length = LZ4_decompress_safe(reinterpret_cast<const char *>(body.data()),
			reinterpret_cast<char *>(message.data()), static_cast<int>(compressed), static_cast<int>(size));
		// The block must decode to exactly the announced size; a shorter result is refused too.
		if (length != static_cast<int>(size))
			return false;
	}
	else
	{
		message.swap(body);
	}
	out = ClientMessage();
	out.frameCompressedSize = compressed;
	out.type = message[0];
	out.unused = Get32(&message[1]);
	for (int i = 0; i < 5; ++i)
		out.words[i] = Get32(&message[5 + 4 * i]);
	out.address = Get32(&message[25]);
	uint32_t length = Get32(&message[29]);
	// The header's payload length must account for the rest of the message: size 37 demands 4. On
	// a mismatch the header fields of out are already overwritten.
	if (length != size - 33)
		return false;
	out.payload.assign(message.begin() + 33, message.end());
	return true;
}

bool KmusbClient::ReceiveType(uint8_t type, ClientMessage &out, int timeoutMs)
{
	// Skipped messages use up the same time, so regular pings cannot keep this waiting forever.
	int64_t deadline = NowMs() + timeoutMs;
	for (;;)
	{
		int64_t left = deadline - NowMs();
		if (left <= 0 || !Receive(out, static_cast<int>(left)))
			return false;
		if (out.type == type)
			return true;
	}
}

bool KmusbClient::WaitClosed(int timeoutMs)
{
	int64_t deadline = NowMs() + timeoutMs;
	uint8_t byte;
	while (m_fd >= 0)
	{
		int64_t left = deadline - NowMs();
		if (left <= 0)
			return false;
		struct pollfd pfd = {m_fd, POLLIN, 0};
		if (!m_ssl || SSL_pending(m_ssl) == 0)
		{
			int ready = poll(&pfd, 1, static_cast<int>(left));
			if (ready <= 0)
				continue;
		}
		// Bytes still arriving are read and dropped, since the end of the stream shows only after
		// them.
		int result = m_ssl ? SSL_read(m_ssl, &byte, 1) : static_cast<int>(recv(m_fd, &byte, 1, 0));
		if (result <= 0)
		{
			if (m_ssl)
			{
				int error = SSL_get_error(m_ssl, result);
				ERR_clear_error();
				if (error == SSL_ERROR_WANT_READ)
					continue;
			}
			else if (result < 0 && errno == EINTR)
			{
				continue;
			}
			// An orderly end and a connection error both count as closed.
			return true;
		}
	}
	return true;
}
} // namespace kmusbtest
