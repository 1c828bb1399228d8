// Asio and Beast are compiled once, here. The library defines
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION for
// everything that links it, so their headers elsewhere stay declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
