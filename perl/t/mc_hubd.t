# PV::MC through hubd on the sandbox node (run by node_run): what the
# daemon answers itself, before any resource manager is asked.
use strict;
use warnings;
use Test::More;
use PvTest;
use PV::PV;
use PV::MC;

my $none = PV::PV::contact_t->new;
my $s = PV::MC::sess_hndl_t->new;
is(PV::MC::start_session($none, 0, $s), 0, 'a session with an empty server list');
my $fd = -1;
is(PV::MC::get_descriptor($s, $fd), 0, 'get_descriptor');
cmp_ok($fd, '>=', 0, 'sets the descriptor variable');

my $err = PV::MC::errnum_t->new;
my $list = PV::MC::enumerate_rsp_t->new;
my $rc = PV::MC::enumerate_resources_bp($s, $list, $err, 'No.Such', '');
is($rc, 0, 'enumerate of an unknown class is answered');
cmp_ok($list->array_count, '>=', 1, 'with a record');
cmp_ok($err->errnum // 0, '>', 0, 'whose error object holds a number');
is($err->error_msg, "2610-301 The resource class name No.Such is not defined.\n", 'and the text');
is($err->arg_count, 1, 'with its one argument');
is(PV::MC::free_response($list), 0, 'freed');
my ($w) = warnings_of { is($err->errnum, undef, 'the error object is undef after the free') };
is_deeply($w, ['PV::MC::errnum_t::errnum() -- the records were freed'], 'with a warning');
is(PV::MC::end_session($s), 0, 'end_session');

my $local = PV::PV::contact_t->new;
$local->set_array_count(1);
$local->set_contact_type(0, 2);
my $t = PV::MC::sess_hndl_t->new;
is(PV::MC::start_session($local, 1, $t), 0, 'a session with one local contact');
is(PV::MC::end_session($t), 0, 'ended');
done_testing;
