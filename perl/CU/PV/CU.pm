package PV::CU;
# Cluster information and resource handles of the common utilities for
# Perl scripts; handles are the shared six-number arrays.
use strict;
use warnings;
use Carp;

our $VERSION = '0.01';
our $AUTOLOAD;

sub AUTOLOAD {
    my $name = $AUTOLOAD;
    $name =~ s/.*:://;
    croak "&PV::CU::constant not defined" if $name eq 'constant';
    local $! = 0;
    my $value = constant($name, 0);
    croak "$name is not a PV::CU constant" if $! != 0;
    no strict 'refs';
    *$AUTOLOAD = sub { $value };
    goto &$AUTOLOAD;
}

require XSLoader;
XSLoader::load('PV::CU', $VERSION);

1;
