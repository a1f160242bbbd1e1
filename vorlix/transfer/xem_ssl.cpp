// The TLS layer over mbedTLS: contexts, client certificates, trust anchors
// and the handshake with the server's identity checked.
#include "xem_ssl.h"

#include "libvx.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <mbedtls/asn1.h>
#include <mbedtls/net_sockets.h>

namespace {

const char drbg_personal[] = "vorlix wget";

int bio_send(void *ctx, const unsigned char *buf, size_t len)
{
    int fd = *static_cast<int *>(ctx);
    for (;;) {
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno == EPIPE || errno == ECONNRESET)
            return MBEDTLS_ERR_NET_CONN_RESET;
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
}

int bio_recv(void *ctx, unsigned char *buf, size_t len)
{
    int fd = *static_cast<int *>(ctx);
    for (;;) {
        ssize_t n = recv(fd, buf, len, 0);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET)
            return MBEDTLS_ERR_NET_CONN_RESET;
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
}

}  // namespace

bool xem_cert_has_ip(const mbedtls_x509_crt *crt, const unsigned char *ip, size_t len)
{
    // iPAddress is [7] in GeneralName: the raw 4 or 16 address bytes.
    constexpr int ip_tag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
    for (const mbedtls_x509_sequence *s = &crt->subject_alt_names; s && s->buf.p; s = s->next) {
        if (s->buf.tag == ip_tag && s->buf.len == len && memcmp(s->buf.p, ip, len) == 0)
            return true;
    }
    return false;
}

SSL_CTX *SSL_CTX_new(int flag, int)
{
    auto *ctx = static_cast<SSL_CTX *>(calloc(1, sizeof(SSL_CTX)));
    if (!ctx)
        return nullptr;
    mbedtls_entropy_init(&ctx->entropy);
    mbedtls_ctr_drbg_init(&ctx->drbg);
    mbedtls_ssl_config_init(&ctx->conf);
    mbedtls_x509_crt_init(&ctx->ca_chain);
    mbedtls_x509_crt_init(&ctx->own_cert);
    mbedtls_pk_init(&ctx->own_key);
    if (mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy,
                              reinterpret_cast<const unsigned char *>(drbg_personal),
                              sizeof(drbg_personal) - 1) != 0
        || mbedtls_ssl_config_defaults(&ctx->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    mbedtls_ssl_conf_rng(&ctx->conf, mbedtls_ctr_drbg_random, &ctx->drbg);
    mbedtls_ssl_conf_authmode(&ctx->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_min_version(&ctx->conf, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 flag ? MBEDTLS_SSL_MINOR_VERSION_3 : MBEDTLS_SSL_MINOR_VERSION_1);
    return ctx;
}

int SSL_LoadCertFile(SSL_CTX *ctx, const char *key_file, const char *cert_file, const char *password)
{
    if (!ctx || !key_file || !cert_file)
        return -1;
    if (mbedtls_pk_parse_keyfile(&ctx->own_key, key_file, password) != 0)
        return -1;
    if (mbedtls_x509_crt_parse_file(&ctx->own_cert, cert_file) != 0)
        return -1;
    if (mbedtls_ssl_conf_own_cert(&ctx->conf, &ctx->own_cert, &ctx->own_key) != 0)
        return -1;
    ctx->have_own_cert = 1;
    return 0;
}

int SSL_CTX_load_verify_locations(SSL_CTX *ctx, const char *ca_file, const char *)
{
    if (!ctx || !ca_file)
        return 0;
    int rc = mbedtls_x509_crt_parse_file(&ctx->ca_chain, ca_file);
    // A positive result counts certificates that did not parse; what did
    // parse still serves as anchors.
    if (rc < 0 || ctx->ca_chain.version == 0)
        return 0;
    mbedtls_ssl_conf_ca_chain(&ctx->conf, &ctx->ca_chain, nullptr);
    ctx->have_ca = 1;
    return 1;
}

void SSL_CTX_set_verify(SSL_CTX *ctx, int)
{
    if (ctx)
        mbedtls_ssl_conf_authmode(&ctx->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
}

SSL *SSL_new(SSL_CTX *ctx)
{
    if (!ctx)
        return nullptr;
    auto *s = static_cast<SSL *>(calloc(1, sizeof(SSL)));
    if (!s)
        return nullptr;
    mbedtls_ssl_init(&s->ssl);
    if (mbedtls_ssl_setup(&s->ssl, &ctx->conf) != 0) {
        mbedtls_ssl_free(&s->ssl);
        free(s);
        return nullptr;
    }
    s->ctx = ctx;
    s->fd = -1;
    return s;
}

int SSL_set_verify_host(SSL *ssl, const char *host)
{
    if (!ssl || !host || !host[0])
        return -1;
    char text[64];
    size_t len = strlen(host);
    if (host[0] == '[' && len >= 2 && host[len - 1] == ']' && len - 2 < sizeof(text)) {
        memcpy(text, host + 1, len - 2);
        text[len - 2] = '\0';
        if (inet_pton(AF_INET6, text, ssl->ip) == 1) {
            ssl->ip_family = AF_INET6;
            return 0;
        }
        return -1;
    }
    if (inet_pton(AF_INET6, host, ssl->ip) == 1) {
        ssl->ip_family = AF_INET6;
        return 0;
    }
    if (inet_pton(AF_INET, host, ssl->ip) == 1) {
        ssl->ip_family = AF_INET;
        return 0;
    }
    ssl->ip_family = 0;
    if (mbedtls_ssl_set_hostname(&ssl->ssl, host) != 0)
        return -1;
    ssl->have_name = 1;
    return 0;
}

int SSL_set_fd(SSL *ssl, int fd)
{
    ssl->fd = fd;
    mbedtls_ssl_set_bio(&ssl->ssl, &ssl->fd, bio_send, bio_recv, nullptr);
    return 1;
}

int SSL_connect(int, SSL_CTX *ctx, SSL *ssl)
{
    errno = 0;
    if (!ctx || !ssl || ssl->fd < 0 || !ctx->have_ca)
        return -1;
    // Without an identity to check (neither a name nor an address was
    // given) the handshake is refused rather than accepting any server.
    if (ssl->ip_family == 0 && !ssl->have_name)
        return -1;
    int rc;
    do {
        rc = mbedtls_ssl_handshake(&ssl->ssl);
    } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
    if (rc != 0) {
        if (rc != MBEDTLS_ERR_NET_RECV_FAILED && rc != MBEDTLS_ERR_NET_SEND_FAILED)
            errno = 0;
        return -1;
    }
    if (mbedtls_ssl_get_verify_result(&ssl->ssl) != 0)
        return -1;
    if (ssl->ip_family) {
        const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(&ssl->ssl);
        size_t len = ssl->ip_family == AF_INET6 ? 16 : 4;
        if (!peer || !xem_cert_has_ip(peer, ssl->ip, len))
            return -1;
    }
    return 1;
}

void SSL_free(SSL *ssl)
{
    if (!ssl)
        return;
    mbedtls_ssl_free(&ssl->ssl);
    free(ssl);
}

void SSL_CTX_free(SSL_CTX *ctx)
{
    if (!ctx)
        return;
    mbedtls_pk_free(&ctx->own_key);
    mbedtls_x509_crt_free(&ctx->own_cert);
    mbedtls_x509_crt_free(&ctx->ca_chain);
    mbedtls_ssl_config_free(&ctx->conf);
    mbedtls_ctr_drbg_free(&ctx->drbg);
    mbedtls_entropy_free(&ctx->entropy);
    free(ctx);
}
