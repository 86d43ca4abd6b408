// The in-memory fake firmware the unit tests run product code on.
