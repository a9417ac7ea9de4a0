# PV::SRrc against the registry's own header (its path is the argument).
use strict;
use warnings;
use Errno qw(EINVAL ENOENT);
use Test::More;
use PV::SRrc;

my ($header) = @ARGV;
open(my $fh, '<', $header) or die "$header: $!";
my $text = do { local $/; <$fh> };
my ($enum) = $text =~ /#ifndef PV_SRRESOURCE_H\s*enum \{(.*?)\};/s or die "no code table in $header";
my %codes = $enum =~ /\b(SR_[A-Z0-9_]+) = (\d+)/g;
is(scalar keys %codes, 114, 'the header names 113 codes and SR_SUCCESS');

sub lookup {
    my ($name) = @_;
    $! = 0;
    my $value = PV::SRrc::constant($name, 0);
    return [$value, $! + 0];
}
for my $name (sort keys %codes) {
    is_deeply(lookup($name), [$codes{$name}, 0], "$name is $codes{$name}");
}
# The values the scripts rely on, whatever the header says.
for my $c (['SR_NULL_POINTER', 207, 0], ['SR_NOT_IMPLEMENTED', 1, 0], ['SR_SE_NO_VAR_PARAMETER', 558, 0],
           ['SR_SUCCESS', 0, 0], ['SR_TOPOLOGY_MISMATCH', 904, 0],
           ['SR_TRANSACTION_ABORTED', 0, ENOENT], ['sr_success', 0, EINVAL], ['SR_NO', 0, EINVAL],
           ['SR_NULL_POINTERS', 0, EINVAL], ['', 0, EINVAL], ['XSR_DOWN', 0, EINVAL]) {
    my ($name, $value, $errno) = @$c;
    is_deeply(lookup($name), [$value, $errno], "constant '$name'");
}
is(PV::SRrc::SR_INVALID_MODE(), 421, 'names work as constant subs');
eval { PV::SRrc::SR_TRANSACTION_ABORTED() };
like($@, qr/^SR_TRANSACTION_ABORTED has no value on this platform/, 'a known name without a value');
eval { PV::SRrc::SR_NO() };
like($@, qr/^SR_NO is not a registry return code/, 'an unknown name');
eval { PV::SRrc::constant('SR_DOWN') };
like($@, qr/^\QUsage: PV::SRrc::constant(name,arg)\E at /, 'usage');
done_testing;
