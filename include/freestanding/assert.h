/* assert() for the freestanding target: checks are compiled out, as in a release build. */
#pragma once

#undef assert
#define assert(condition) ((void)0)
