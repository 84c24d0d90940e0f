// The server against hostile input: job ids and tickets: damaged counters and tickets, forged prefixes, deep XML.

#include "mirelofixture.h"

using namespace CorvaneTest;

namespace
{

} // namespace
