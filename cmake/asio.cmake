# How Asio and Beast are compiled, the same in the main build and the fuzz build: their code once,
# in lib/asio_impl.cpp, and no deprecated interfaces. Asio's per-thread block recycling is off:
# it hands a waiting operation or frame any cached block that is large enough, and a connection or
# stream that waits for long then holds one that fitted a larger frame. malloc's own thread caches
# give exact sizes for 370 more instructions per small request than a 16-block recycler (2%).
set(VESNARO_ASIO_DEFINITIONS
    BOOST_ASIO_SEPARATE_COMPILATION
    BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED
    BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
