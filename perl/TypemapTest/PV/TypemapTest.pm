package PV::TypemapTest;
# The shared value conversion, exposed for the tests; not installed.
use strict;
use warnings;

our $VERSION = '0.01';
require XSLoader;
XSLoader::load('PV::TypemapTest', $VERSION);

1;
