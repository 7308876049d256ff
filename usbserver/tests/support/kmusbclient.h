#pragma once
// A protocol test client for kmusbd, written apart from the server: its own frame and header
// code, LZ4 both ways, and an optional TLS mode with a client certificate. Blocking calls,
// one thread per client; receives wait up to a given time.
#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kmusbtest
{
struct ClientMessage
{
	uint8_t type = 0;
	uint32_t unused = 0;
	uint32_t words[5] = {};
	uint32_t address = 0;
	std::vector<uint8_t> payload;
	uint32_t frameCompressedSize = 0; // as the frame header said

	// Little-endian field readers over the payload.
	uint32_t U32(size_t offset) const;
	uint16_t U16(size_t offset) const;
	std::string Text(size_t offset, size_t size) const;
};

struct ClientTls
{
	std::string certificateFile; // empty: no client certificate
	std::string keyFile;
};

class KmusbClient
{
public:
	KmusbClient() = default;
	~KmusbClient();
	KmusbClient(const KmusbClient &) = delete;
	KmusbClient &operator=(const KmusbClient &) = delete;

	// Connects to 127.0.0.1; with tls, runs the client handshake.
	bool Connect(int port, const ClientTls *tls = nullptr);
	// Takes an already connected socket (a reverse client's accepted socket).
	void Adopt(int fd) { m_fd = fd; }
	void Close();
	bool IsOpen() const { return m_fd >= 0; }

	// Builds the header and frame; compress sends the message as one LZ4 block.
	bool Send(uint8_t type, const std::vector<uint8_t> &payload = {}, uint32_t address = 0,
		const uint32_t words[5] = nullptr, bool compress = false);
	bool SendRaw(const std::vector<uint8_t> &bytes);

	// The next message, or false after timeoutMs or when the stream ends or breaks.
	bool Receive(ClientMessage &out, int timeoutMs = 30000);
	// The next message of the type; pings (12) and other types on the way are skipped.
	bool ReceiveType(uint8_t type, ClientMessage &out, int timeoutMs = 30000);
	// True when the server closed the stream within the time.
	bool WaitClosed(int timeoutMs = 30000);

	static std::vector<uint8_t> BuildMessage(uint8_t type, const std::vector<uint8_t> &payload, uint32_t address,
		const uint32_t words[5]);
	// The bytes as one LZ4 block (empty when compression fails).
	static std::vector<uint8_t> Lz4Block(const std::vector<uint8_t> &bytes);
	// A valid LZ4 block of literals only, length bytes long (at least 1; one byte less where
	// no literal count gives that length): it decodes to a little less than its length.
	static std::vector<uint8_t> LiteralsBlock(size_t length);

private:
	bool ReadExact(uint8_t *buffer, size_t count, int timeoutMs);
	bool WriteAll(const uint8_t *bytes, size_t count);

	int m_fd = -1;
	SSL_CTX *m_ctx = nullptr;
	SSL *m_ssl = nullptr;
};

// Writes a file of TLS material made at run time: a CA, a server certificate with its key
// and the CA in one PEM, a client certificate and one that has expired.
struct TlsFixtures
{
	std::string caFile;
	std::string serverPem;
	ClientTls client;
	ClientTls expiredClient;
	ClientTls strangerClient; // signed by another CA
};
bool MakeTlsFixtures(const std::string &folder, TlsFixtures &out);
} // namespace kmusbtest
