// The server against hostile input: entries the server cannot take: special files, unreadable entries, non-UTF-8 and over-long names.

#include "mirelofixture.h"

using namespace CorvaneTest;

namespace
{

} // namespace
