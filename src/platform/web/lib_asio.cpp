// Asio's compiled part, for the whole web library: the library is built with
// BOOST_ASIO_SEPARATE_COMPILATION, so the listener and the sessions include
// only declarations and templates, and Asio's own code is compiled once, here,
// as Beast's test library does.
#include <boost/asio/impl/src.hpp>
