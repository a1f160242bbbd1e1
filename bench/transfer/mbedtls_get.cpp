// The reference for wget's HTTPS throughput: the plainest mbedTLS client,
// one GET over TLS 1.2 and the body read in 16 KiB records straight into a
// file. Built by bench_wget.py.
//   mbedtls_get HOST PORT PATH CA_FILE OUT_FILE
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

// Sends one GET over TLS and stores the reply's body in a file. The random generator, CA file, TCP
// connection and client configuration must all succeed before the handshake, and the read loop
// then cuts off the headers and writes the rest. Exit status is 2 for a wrong argument count and 1
// for a failed setup, handshake or file write.
int main(int argc, char **argv)
{
    if (argc != 6)
        return 2;
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_net_init(&net);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_x509_crt_init(&ca);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0
        || mbedtls_x509_crt_parse_file(&ca, argv[4]) != 0
        || mbedtls_net_connect(&net, argv[1], argv[2], MBEDTLS_NET_PROTO_TCP) != 0
        || mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return 1;
    // With verification required, a certificate chain that does not lead to a CA from argv[4]
    // makes the handshake fail, so no request is sent.
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
    mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
    if (mbedtls_ssl_setup(&ssl, &conf) != 0)
        return 1;
    mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
    if (mbedtls_ssl_handshake(&ssl) != 0)
        return 1;
    char req[512];
    // "Connection: close" makes the server end the connection after the reply. The read loop
    // relies on that, since it parses no length.
    int n = snprintf(req, sizeof(req), "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", argv[3], argv[1]);
    mbedtls_ssl_write(&ssl, reinterpret_cast<unsigned char *>(req), n);
    int out = open(argv[5], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static unsigned char buf[16384];
    bool in_body = false;
    for (;;) {
        int got = mbedtls_ssl_read(&ssl, buf, sizeof(buf));
        if (got <= 0)
            break;
        unsigned char *p = buf;
        if (!in_body) {
            // The headers of a small reply end in the first record.
            unsigned char *end = static_cast<unsigned char *>(memmem(buf, got, "\r\n\r\n", 4));
            if (!end)
                continue;
            in_body = true;
            p = end + 4;
        }
        // With got = 300 and the blank line at offset 196, p is buf + 200 and 100 bytes are
        // written. In later rounds p equals buf and all of got goes out.
        if (write(out, p, got - (p - buf)) < 0)
            return 1;
    }
    close(out);
    return 0;
}
