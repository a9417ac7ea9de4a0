# PV::MC without a daemon: constants, usage texts, object checks, fresh
# objects, and the conversions done before any library call.
use strict;
use warnings;
use Errno qw(EINVAL);
use Test::More;
use PvTest;
use PV::PV;
use PV::MC;

for my $k (['MC_ENOMEM', 18, 0], ['MC_VERSION', 1, 0], ['MC_CMD_GRPS_LIMIT', 65535, 0],
           ['MC_EMUTUALAUTHENT', 41, 0], ['MC_ENOMEMX', 0, EINVAL], ['XYZ', 0, EINVAL], ['mc_enomem', 0, EINVAL]) {
    my ($name, $value, $errno) = @$k;
    local $! = 0;
    is_deeply([PV::MC::constant($name, 0), $! + 0], [$value, $errno], "constant $name");
}
is(PV::MC::MC_ESESSENDED(), 4, 'a constant through AUTOLOAD');

my @responses = qw(enumerate_rsp_t query_rsp_t class_query_rsp_t qdef_rsrc_class_rsp_t qdef_pattr_rsp_t
                   qdef_dattr_rsp_t qdef_sd_rsp_t qdef_actions_rsp_t define_rsrc_rsp_t undefine_rsrc_rsp_t
                   rsrc_hndl_rsp_t class_name_rsp_t set_rsp_t class_set_rsp_t action_rsp_t class_action_rsp_t);

# Calls a method with as many (self, 0, ...) arguments as its usage asks for.
sub call {
    my ($obj, $class, $method, @extra) = @_;
    for my $n (1 .. 4) {
        my @r;
        my $ok = eval { no strict 'refs'; @r = &{"PV::MC::${class}::$method"}($obj, @extra, (0) x ($n - 1 - @extra)); 1 };
        return @r if $ok;
        die $@ unless $@ =~ /^Usage: /;
    }
    die "no usage fits PV::MC::${class}::$method";
}

my %special = map { $_ => 1 } qw(new DESTROY CLONE_SKIP array_count error actions at_error init BEGIN);
for my $class (@responses, 'attribute_t', 'action_t') {
    my $obj = "PV::MC::$class"->new;
    isa_ok($obj, "PV::MC::$class");
    is($obj->array_count, 0, "a new $class has no records") if $class =~ /_rsp_t$/;
    no strict 'refs';
    my @methods = grep { !$special{$_} && defined &{"PV::MC::${class}::$_"} } sort keys %{"PV::MC::${class}::"};
    my ($w, @got) = warnings_of { map { [call($obj, $class, $_)] } @methods };
    is_deeply([\@got, $w], [[map { [undef] } @methods], []], "every accessor of a new $class is undef")
        or diag "@methods";
    is(PV::MC::free_response($obj), 12, "free_response of a new $class gives 12") if $class =~ /_rsp_t$/;
}

my $err = PV::MC::errnum_t->new;
is_deeply([$err->errnum, $err->ffdc_id, $err->error_msg, $err->arg_count], [undef, undef, undef, undef],
          'a new error object reads undef');
PV::MC::class_set_rsp_t->new->error($err, 5);
is($err->errnum, undef, 'error() of a response without records leaves errnum undef');

my $s = PV::MC::sess_hndl_t->new;
like(stdout_of { $s->print }, qr/^sess_hndl_t is \d+  0x[0-9a-f]+ \nmc_sess_hndl_t is 0 0 \n\z/, 'print');

# Object arguments, in the order of the signature.
my $q = PV::MC::query_rsp_t->new;
for my $c ([[$err, $q, $err], 'sessHandle'], [[$s, $err, $err], 'response'], [[$s, $q, $q], 'error'],
           [['x', 'y', 'z'], 'sessHandle']) {
    my ($args, $bad) = @$c;
    my ($w, @r) = warnings_of { PV::MC::enumerate_resources_bp(@$args, 'K', '') };
    is_deeply([\@r, $w], [[undef], ["PV::MC::mc_enumerate_resources_bp() -- $bad is not a blessed SV reference"]],
              "a wrong $bad is refused");
}
my ($w, @r) = warnings_of { PV::MC::start_session(PV::MC::sess_hndl_t->new, 0, $s) };
is_deeply($w, ['PV::MC::mc_start_session() -- server_list is not a blessed SV reference'], 'start_session takes a contact_t');
($w) = warnings_of { PV::MC::query_rsp_t::attr_count(PV::MC::set_rsp_t->new, 0) };
is_deeply($w, ['PV::MC::query_rsp_t::attr_count() -- self is not a blessed SV reference'], 'an accessor checks its class');
eval { PV::MC::attribute_t->new->init($err, 1) };
like($@, qr/^attr_ptr is not of type mc_attribute_tPtr/, 'init takes only an attribute pointer');

# Usage texts.
for my $c ([sub { PV::MC::query_p_select_bp(1) },
            'PV::MC::query_p_select_bp(sessHandle, response, error, rsrc_class_name, select_str, attr_names, attr_count)'],
           [sub { PV::MC::free_descriptor(1) }, 'PV::MC::free_descriptor(session_hndl, descriptor)'],
           [sub { PV::MC::constant(1) }, 'PV::MC::constant(name,arg)'],
           [sub { $q->attrs }, 'PV::MC::query_rsp_t::attrs(self, index)'],
           [sub { PV::MC::enumerate_rsp_t->new->rsrc_handle_count }, 'PV::MC::enumerate_rsp_t::rsrc_handle_count(self,index)'],
           [sub { PV::MC::rsrc_hndl_rsp_t->new->rsrc_hndl }, 'PV::MC::rsrc_hndl_rsp_t::rsrc_hndl(self,index)'],
           [sub { PV::MC::qdef_sd_rsp_t->new->element_name(0) }, 'PV::MC::qdef_sd_rsp_t::element_name(self, rsp_index, el_index)'],
           [sub { PV::MC::define_rsrc_rsp_t->new->class_name(0) }, 'PV::MC::define_rsrc_rsp_t::class_name(self)']) {
    my ($code, $text) = @$c;
    eval { $code->() };
    like($@, qr/^Usage: \Q$text\E/, "usage $text");
}

# Conversions come before the object checks, and a failed one calls nothing.
my $one = {Name => {at_name => 'Name', at_dtype => 8, at_value => 'x'}};
for my $c ([$one, []], [{k => {at_name => 'Name', at_dtype => '8', at_value => 'x'}}, ["XS_unpack_attribute_array_tPtr: data_type not an INT\n"]],
           [{k => {at_dtype => 8, at_value => 'x'}}, ["XS_unpack_attribute_array_tPtr: at_name not a string\n"]],
           [{k => [1]}, ['XS_unpack_attribute_array_tPtr: attr key value was not a HV ref']],
           [[], ['XS_unpack_attribute_array_tPtr: rv was not a HV ref']],
           [{k => {at_name => 'N', at_dtype => 9, at_value => 'x'}}, ['unpack_simple_value: value array not correct']]) {
    my ($attrs, $want) = @$c;
    my ($w) = warnings_of { PV::MC::define_resource_bp('no session', $q, $err, 'K', $attrs) };
    is_deeply($w, [@$want, 'PV::MC::mc_define_resource_bp() -- sessHandle is not a blessed SV reference'],
              'attributes ' . (@$want ? "refused: $want->[0]" : 'converted'));
}
($w) = warnings_of { PV::MC::query_p_select_bp('x', $q, $err, 'K', '', ['a', 5], 2) };
like($w->[0], qr/^XS_unpack_char_ptr_tPtr: array elem 1 was not a string\./, 'a name that is no string warns');
($w) = warnings_of { PV::MC::query_p_select_bp('x', $q, $err, 'K', '', ['a'], 2) };
is_deeply($w, ['PV::MC::mc_query_p_select_bp() -- attr_names asks for 2 names of 1',
               'PV::MC::mc_query_p_select_bp() -- sessHandle is not a blessed SV reference'],
          'a count past the names is refused');
($w) = warnings_of { PV::MC::invoke_class_action_bp('x', $q, $err, 'K', 'go', {}) };
is($w->[0], 'calc_sd_memory: input reference not array', 'structured data that is no array');
($w) = warnings_of { PV::MC::validate_rsrc_hndl_bp('x', $q, $err, 5) };
is($w->[0], 'PV::MC::mc_validate_rsrc_hndl_bp() -- rsrc_hndls is not an array of handles', 'handles that are no array');

# Without a daemon the library answers; the cell stays empty.
is(PV::MC::end_session($s), 5, 'end_session of a session never started gives MC_EINVALIDSESS');
done_testing;
