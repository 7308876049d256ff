#include "testing/httpserver/httptestcert.h"

#include <QtGlobal>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace
{
template <typename T, void (*Free)(T *)>
struct OpenSslFree_t
{
	void operator()(T *p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree_t<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree_t<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree_t<BIO, BIO_free_all>>;

constexpr char k_szAddress[] = "127.0.0.1";
constexpr long k_nDay = 24 * 60 * 60;

// Subject and issuer of the context are both pCert because the certificate signs itself.
// X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
bool BAddExtension(X509 *pCert, int nNid, const char *szValue)
{
	X509V3_CTX context;
	X509V3_set_ctx_nodb(&context);
	X509V3_set_ctx(&context, pCert, pCert, nullptr, nullptr, 0);
	X509_EXTENSION *pExtension = X509V3_EXT_conf_nid(nullptr, &context, nNid, szValue);
	if (!pExtension)
		return false;
	const bool bOk = X509_add_ext(pCert, pExtension, -1) == 1;
	X509_EXTENSION_free(pExtension);
	return bOk;
}

// The PEM text of whatever fnWrite puts into a memory BIO; empty on failure.
template <typename Fn>
QByteArray Pem(Fn fnWrite)
{
	BioPtr pBio(BIO_new(BIO_s_mem()));
	if (!pBio || !fnWrite(pBio.get()))
		return QByteArray();
	char *pData = nullptr;
	// pData points into the BIO's own buffer, so the bytes are copied into the QByteArray before
	// pBio frees it.
	const long nSize = BIO_get_mem_data(pBio.get(), &pData);
	return nSize > 0 ? QByteArray(pData, int(nSize)) : QByteArray();
}
} // namespace

bool BMakeTestCertificate(QSslCertificate *pCert, QSslKey *pKey)
{
	if (!pCert || !pKey)
		return false;
	KeyPtr pEvpKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
	X509Ptr pX509(X509_new());
	if (!pEvpKey || !pX509)
	{
		qWarning("test certificate: cannot make a key");
		return false;
	}
	X509 *x = pX509.get();
	X509_NAME *pName = X509_get_subject_name(x);
	// The value 2 means X.509 version 3, which extensions need. Signing comes last because the
	// signature covers the fields set before it, and the first failing step skips the rest.
	// Validity starts a day in the past, so a clock that runs slightly behind still accepts the
	// certificate.
	bool bOk = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
		X509_gmtime_adj(X509_getm_notBefore(x), -k_nDay) && X509_gmtime_adj(X509_getm_notAfter(x), 3650 * k_nDay) &&
		X509_set_pubkey(x, pEvpKey.get()) == 1 &&
		X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(k_szAddress), -1,
			-1, 0) == 1 &&
		X509_set_issuer_name(x, pName) == 1 && BAddExtension(x, NID_basic_constraints, "critical,CA:FALSE") &&
		BAddExtension(x, NID_subject_alt_name, "IP:127.0.0.1") &&
		BAddExtension(x, NID_ext_key_usage, "serverAuth") && X509_sign(x, pEvpKey.get(), EVP_sha256()) > 0;
	if (!bOk)
	{
		qWarning("test certificate: cannot build the certificate");
		return false;
	}

	const QByteArray certPem = Pem([&](BIO *pBio) { return PEM_write_bio_X509(pBio, x) == 1; });
	const QByteArray keyPem = Pem([&](BIO *pBio) {
		return PEM_write_bio_PrivateKey(pBio, pEvpKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
	});
	QSslCertificate cert(certPem, QSsl::Pem);
	QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
	if (cert.isNull() || key.isNull())
	{
		qWarning("test certificate: Qt cannot read the certificate or key (no TLS support?)");
		return false;
	}
	*pCert = cert;
	*pKey = key;
	return true;
}
