// Boost.Asio's compiled part, once for the whole program (BOOST_ASIO_SEPARATE_COMPILATION):
// every other unit then only declares what it would otherwise compile again.
#include <boost/asio/impl/src.hpp>
