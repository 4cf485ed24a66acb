// Asio's own code (its scheduler, reactor, socket operations), compiled here once: every other unit is
// built with BOOST_ASIO_SEPARATE_COMPILATION and reads only its declarations.
#include <boost/asio/impl/src.hpp>
