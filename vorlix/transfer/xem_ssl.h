// The gateway's TLS layer: an OpenSSL-style client interface over mbedTLS.
// A context holds the client key and certificate and the trust anchors; a
// connection object carries the mbedTLS SSL context that the client reads
// and writes through (mbedtls_ssl_read / mbedtls_ssl_write on ssl->ssl).
//
// The server's certificate is always verified against the trust anchors
// and against the expected identity (SSL_set_verify_host): a host name is
// matched by mbedTLS, an IP literal against the certificate's IP-address
// entries. Without trust anchors every handshake fails.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <netinet/in.h>

// Modes for SSL_CTX_set_verify. Both verify: there is no mode that skips
// the check of the server's certificate.
enum : int { SSL_VERIFY_NONE = 0, SSL_VERIFY_PEER = 1 };

struct SSL_CTX {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca_chain;
    mbedtls_x509_crt own_cert;
    mbedtls_pk_context own_key;
    int have_ca;        // trust anchors were loaded
    int have_own_cert;  // a client key and certificate were loaded
};

struct SSL {
    mbedtls_ssl_context ssl;   // what the client reads and writes through
    SSL_CTX *ctx;
    int fd;
    int ip_family;             // AF_INET / AF_INET6 when the identity is an IP literal
    int have_name;             // a host name to check was set
    unsigned char ip[16];
};

// A client context. `flag` 1 asks for TLS 1.2; 0 also accepts the older
// TLS 1.0 and 1.1 of legacy servers. The second argument is unused. Null
// when mbedTLS cannot be set up (no random source).
SSL_CTX *SSL_CTX_new(int flag, int unused);
// Loads the client key (a PEM key, optionally encrypted with `password`)
// and its certificate. 0 when both were loaded and will be presented,
// -1 otherwise (no client certificate is presented then).
int SSL_LoadCertFile(SSL_CTX *ctx, const char *key_file, const char *cert_file, const char *password);
// Loads the trust anchors from `ca_file` (PEM). `ca_path` is not used.
// 1 on success, 0 when the file is missing or holds no certificate.
int SSL_CTX_load_verify_locations(SSL_CTX *ctx, const char *ca_file, const char *ca_path);
// Verification is always required; the mode is accepted for the callers.
void SSL_CTX_set_verify(SSL_CTX *ctx, int mode);
// A connection object, or null.
SSL *SSL_new(SSL_CTX *ctx);
// The identity the server's certificate must show: a host name (also sent
// as server name indication) or an IPv4 / IPv6 literal (with or without
// brackets). 0 on success, -1 on a bad name.
int SSL_set_verify_host(SSL *ssl, const char *host);
// Attaches the connected socket. 1.
int SSL_set_fd(SSL *ssl, int fd);
// Runs the handshake and the identity check. Above 0 on success; -1 on
// failure (errno holds a system error when one caused it, else 0).
int SSL_connect(int fd, SSL_CTX *ctx, SSL *ssl);
void SSL_free(SSL *ssl);
void SSL_CTX_free(SSL_CTX *ctx);

// Whether the certificate lists the IP address `ip` (4 or 16 bytes) among
// its subject alternative names.
bool xem_cert_has_ip(const mbedtls_x509_crt *crt, const unsigned char *ip, size_t len);
