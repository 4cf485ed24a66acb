// The app's test executable does not link the node's test-double library; its mailbox tests
// compile the doubles they start nodes with here, one source per file.
#include "brisel-core/testing/test_node.cpp"
