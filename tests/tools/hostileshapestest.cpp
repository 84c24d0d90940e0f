// The server against hostile input: flow shapes refused at load: dangerous watched folders, cycles, one folder under two names.

#include "mirelofixture.h"

using namespace CorvaneTest;

namespace
{

} // namespace
