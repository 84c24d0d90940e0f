// The server against hostile input: clear reports: odd flows paths, damaged log database, full disks, claimed folders.

#include "mirelofixture.h"

using namespace CorvaneTest;

namespace
{

} // namespace
