# How Asio and Beast are compiled, the same in the main build and the fuzz build: their code once,
# in lib/asio_impl.cpp, and no deprecated interfaces (a later release may have removed them).
# Asio's per-thread block recycling is off for the operations that wait and for coroutine frames (a
# posted function, which runs at once, still takes a cached block: no setting reaches it): it hands
# a waiting operation or frame any cached block that is large enough, and a connection or stream
# that waits for long then holds one that fitted a larger frame (a held session stream's ticker wait
# sat in the 328-byte block its last write had freed, for a 168-byte frame). malloc's own thread
# caches give exact sizes for 370 more instructions per small request than a 16-block recycler of
# operations (2%), and 250 to 340 more than recycled frames (2%).
set(VESNARO_ASIO_DEFINITIONS
    BOOST_ASIO_SEPARATE_COMPILATION
    BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED
    BOOST_BEAST_NO_DEPRECATED
    BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING
    BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
