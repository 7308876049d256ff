#pragma once
// A self-signed TLS certificate for the test server on 127.0.0.1, made at run time so no
// key is checked in. A client that trusts the certificate itself can verify the server by
// its address (subjectAltName IP:127.0.0.1, CN 127.0.0.1).
#include <QSslCertificate>
#include <QSslKey>

// An EC P-256 key and its certificate, valid from a day ago for ten years. False (with a
// log line) when OpenSSL or Qt's TLS cannot make or read them.
bool BMakeTestCertificate(QSslCertificate *pCert, QSslKey *pKey);
