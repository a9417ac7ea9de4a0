package PV::PV;
# Contact points for PV::MC sessions: PV::PV::contact_t holds the server
# list that PV::MC::start_session takes.
use strict;
use warnings;
use Carp;

our $VERSION = '0.01';
our $AUTOLOAD;

sub AUTOLOAD {
    my $name = $AUTOLOAD;
    $name =~ s/.*:://;
    croak "&PV::PV::constant not defined" if $name eq 'constant';
    local $! = 0;
    my $value = constant($name, 0);
    croak "$name is not a PV::PV constant" if $! != 0;
    no strict 'refs';
    *$AUTOLOAD = sub { $value };
    goto &$AUTOLOAD;
}

require XSLoader;
XSLoader::load('PV::PV', $VERSION);

1;
