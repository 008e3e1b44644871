# How Asio and Beast are compiled, the same in the main build and the fuzz build: their code once,
# in lib/asio_impl.cpp, and no deprecated interfaces. A request's coroutine frames nest deeper than
# the two blocks Asio recycles per thread by default, so without a larger cache most of them went
# to malloc and back on every request.
set(VESNARO_ASIO_DEFINITIONS
    BOOST_ASIO_SEPARATE_COMPILATION
    BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED
    BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
