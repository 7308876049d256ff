// TLS material made at test time with the OpenSSL API: nothing is checked in.
#include "usbserver/tests/support/kmusbclient.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace kmusbtest
{
namespace
{
// Null when key generation fails, which MakeTlsFixtures checks before using the key. The caller
// owns the result and frees it with EVP_PKEY_free.
EVP_PKEY *NewKey()
{
	return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
}

// The context names issuer and subject because some extension values are worked out from these two
// certificates. For a self-signed certificate both are the same object.
void AddExtension(X509 *certificate, X509 *issuer, int nid, const char *value)
{
	X509V3_CTX context;
	X509V3_set_ctx_nodb(&context);
	X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
	X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
	if (extension)
	{
		X509_add_ext(certificate, extension, -1);
		// X509_add_ext stores a copy, so the original still belongs to this function.
		X509_EXTENSION_free(extension);
	}
}

// A certificate for key, signed by issuerKey (self-signed when issuer is null); valid from
// startDays to endDays relative to now.
X509 *NewCertificate(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey, long startDays,
	long endDays, bool ca, long serial)
{
	X509 *certificate = X509_new();
	// The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
	X509_set_version(certificate, 2);
	ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
	// The offsets are in seconds, so startDays -1 gives -86400, a start one day ago. A certificate
	// made just now is then already valid.
	X509_gmtime_adj(X509_getm_notBefore(certificate), startDays * 86400);
	X509_gmtime_adj(X509_getm_notAfter(certificate), endDays * 86400);
	X509_set_pubkey(certificate, key);
	// This pointer leads into the certificate itself, so adding the entry edits the subject in
	// place. It must be filled before it is reused as the issuer name of a self-signed
	// certificate.
	X509_NAME *name = X509_get_subject_name(certificate);
	X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1,
		-1, 0);
	X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
	AddExtension(certificate, issuer ? issuer : certificate, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
	if (ca)
		AddExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
	// The signature covers all fields and extensions, so it has to come last.
	X509_sign(certificate, issuerKey, EVP_sha256());
	return certificate;
}

// Writes the certificates in the given order and then the key. A null key leaves only
// certificates, an empty list only the key. After the first failed write the rest is skipped, but
// the file is still closed.
bool WritePem(const std::string &path, const std::vector<X509 *> &certificates, EVP_PKEY *key)
{
	FILE *file = fopen(path.c_str(), "w");
	if (!file)
		return false;
	bool ok = true;
	for (X509 *certificate : certificates)
		ok = ok && PEM_write_X509(file, certificate) == 1;
	if (key)
		ok = ok && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
	fclose(file);
	return ok;
}
} // namespace

bool MakeTlsFixtures(const std::string &folder, TlsFixtures &out)
{
	EVP_PKEY *caKey = NewKey();
	EVP_PKEY *otherCaKey = NewKey();
	EVP_PKEY *serverKey = NewKey();
	EVP_PKEY *clientKey = NewKey();
	if (!caKey || !otherCaKey || !serverKey || !clientKey)
		return false;
	X509 *ca = NewCertificate(caKey, "kmusbd test CA", nullptr, caKey, -1, 30, true, 1);
	X509 *otherCa = NewCertificate(otherCaKey, "another CA", nullptr, otherCaKey, -1, 30, true, 2);
	X509 *server = NewCertificate(serverKey, "localhost", ca, caKey, -1, 30, false, 3);
	X509 *client = NewCertificate(clientKey, "kmusbd test client", ca, caKey, -1, 30, false, 4);
	// From three days ago to one day ago, so only the dates are wrong: issuer and key are those of
	// the good client. All three client certificates share clientKey, which is why one client.key
	// serves them.
	X509 *expired = NewCertificate(clientKey, "kmusbd expired client", ca, caKey, -3, -1, false, 5);
	// The dates are good but the signer is the other CA, whose certificate is not written out. A
	// check against ca.pem therefore finds no trusted issuer.
	X509 *stranger = NewCertificate(clientKey, "stranger", otherCa, otherCaKey, -1, 30, false, 6);

	out.caFile = folder + "/ca.pem";
	out.serverPem = folder + "/server.pem";
	out.client = {folder + "/client.pem", folder + "/client.key"};
	out.expiredClient = {folder + "/expired.pem", folder + "/client.key"};
	out.strangerClient = {folder + "/stranger.pem", folder + "/client.key"};
	// The server file holds its own certificate first, then the CA, then the key, since OpenSSL
	// reads a chain file starting with the leaf.
	bool ok = WritePem(out.caFile, {ca}, nullptr) && WritePem(out.serverPem, {server, ca}, serverKey) &&
			  WritePem(out.client.certificateFile, {client}, nullptr) && WritePem(out.client.keyFile, {}, clientKey) &&
			  WritePem(out.expiredClient.certificateFile, {expired}, nullptr) &&
			  WritePem(out.strangerClient.certificateFile, {stranger}, nullptr);

	for (X509 *certificate : {ca, otherCa, server, client, expired, stranger})
		X509_free(certificate);
	for (EVP_PKEY *key : {caKey, otherCaKey, serverKey, clientKey})
		EVP_PKEY_free(key);
	return ok;
}
} // namespace kmusbtest
