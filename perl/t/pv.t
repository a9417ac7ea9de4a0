# PV::PV: contact point arrays and the one constant.
use strict;
use warnings;
use Errno qw(EINVAL);
use Test::More;
use PvTest;
use PV::PV;

my $c = PV::PV::contact_t->new;
is($c->get_array_count, 0, 'a new object has count 0');
is_deeply([$c->get_contact_type(0), $c->get_contact_name(0), $c->get_contact_port(0)], [undef, undef, undef],
          'and no entries, without a warning');

is($c->set_array_count(2), undef, 'set_array_count returns nothing');
is($c->get_array_count, 2, 'count 2');
is_deeply([$c->get_contact_type(1), $c->get_contact_name(1), $c->get_contact_port(1)], [0, undef, 0],
          'new entries: type 0, no name, port 0');
$c->set_contact_point(0, '', 657);
is_deeply([$c->get_contact_name(0), $c->get_contact_port(0)], [undef, 657], 'an empty name reads as undef');
$c->set_contact_point(1, 'hostb', '12');
$c->set_contact_type(1, 0);
$c->set_contact_point(1, 'hostc', 13);
is_deeply([$c->get_contact_type(1), $c->get_contact_name(1), $c->get_contact_port(1)], [0, 'hostc', 13],
          'a point set again replaces the name');

$c->set_array_count(2);
is_deeply([$c->get_contact_name(1), $c->get_contact_port(0)], [undef, 0], 'the same count replaces the array');
$c->set_array_count(0);
is_deeply([$c->get_array_count, $c->get_contact_port(0)], [0, undef], 'count 0: no array');

$c->set_array_count(1);
my ($w, @r) = warnings_of {
    ($c->get_contact_port(1), $c->set_contact_point(5, 'x', 1), $c->set_contact_type(1, 2))
};
is_deeply([\@r, scalar(@$w)], [[undef, undef, undef], 3], 'an index past the count warns and gives undef');
like($w->[0], qr/^PV::PV::contact_t::get_contact_port\(\) -- index 1 is past the count 1/, 'naming it');

($w, @r) = warnings_of { PV::PV::contact_t::get_array_count(bless(\(my $x = 0), 'PV::PV::contact_t')) };
is_deeply([\@r, $w->[0]], [[undef], 'PV::PV::contact_t::get_array_count() -- self is not a blessed SV reference'],
          'a null record is refused');
($w) = warnings_of { PV::PV::contact_t::get_contact_type({}, 0) };
is_deeply($w, ['PV::PV::contact_t::get_contact_type() -- self is not a blessed SV reference'],
          'so is something not blessed');

eval { $c->set_contact_point(0, 'x') };
like($@, qr/^Usage: PV::PV::contact_t::set_contact_point\(self, index, name, port\)/, 'usage text');

for my $k (['_H_PV', 0, 0], ['_H_PVX', 0, EINVAL], ['H_PV', 0, EINVAL], ['', 0, EINVAL]) {
    my ($name, $value, $errno) = @$k;
    local $! = 0;
    my $v = PV::PV::constant($name, 0);
    is_deeply([$v, $! + 0], [$value, $errno], "constant '$name'");
}
eval { PV::PV::constant('_H_PV') };
like($@, qr/^Usage: PV::PV::constant\(name,arg\)/, 'constant usage');
is(PV::PV::_H_PV(), 0, 'the constant through AUTOLOAD');
done_testing;
