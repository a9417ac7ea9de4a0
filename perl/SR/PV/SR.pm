package PV::SR;
# The registry for Perl scripts: one sub per registry call, each handing
# back the registry's return code (names in PV::SRrc).
use strict;
use warnings;
use Carp;

our $VERSION = '0.01';
our $AUTOLOAD;

# The open modes and blocking flags as constants: PV::SR::SR_READ() and so on.
sub AUTOLOAD {
    my $name = $AUTOLOAD;
    $name =~ s/.*:://;
    croak "&PV::SR::constant not defined" if $name eq 'constant';
    local $! = 0;
    my $value = constant($name, 0);
    croak "$name is not a PV::SR constant" if $! != 0;
    no strict 'refs';
    *$AUTOLOAD = sub { $value };
    goto &$AUTOLOAD;
}

require XSLoader;
XSLoader::load('PV::SR', $VERSION);

1;
