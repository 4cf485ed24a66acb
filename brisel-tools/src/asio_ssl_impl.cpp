// Asio's TLS engine, compiled once and apart from the rest of Asio: only a program that uses TLS links
// this object, so the node program still loads no OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
