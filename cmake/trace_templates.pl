#!/usr/bin/perl
# Writes a component's trace template file for tracefmt from the sources
# that write its records, so that every record id written the usual way has
# a template and no record prints as a bare id:
#
#   trace_templates.pl -c COMP -o OUT [-r ROOT] [-x HAND.tpl] [-w NAME:ARG[:OFFSETS[:FIELD]]]...
#                      [-t FUNCTION[:OFFSETS]]... [-u] FILE...
#
# A record is found at a call of tr_record_<kind>_1 (id in argument 2) whose
# component is COMP or no literal at all, or of a trace component's
# ->record<Kind> (id in argument 3), or of a wrapper named with -w (id in
# argument ARG, counted from 1, or in field FIELD (from 0) of a braced
# initialiser there; the records of that id plus each of OFFSETS, a list of
# numbers and ranges such as 0,2-5, 0 when left out; a wrapper may be named
# more than once). Wrappers are found by themselves where a function passes
# a parameter, a field of a structure parameter or a member that its
# constructor set, plus a constant, on as an id. The id is an integer
# literal or a name that one of the files gives a literal value (#define,
# enumerator or constant). With -t, every {"TEXT", ID} pair in the body of
# FUNCTION is a table of ids: the records of each ID plus each of OFFSETS,
# named by TEXT. A record's text
# names the id's constant or the function that writes it, then its values
# as the call's expressions name them. Entries of the hand-kept file HAND
# follow the generated ones, so that they win where both give an id. With
# -u the calls whose id has no value are listed on standard error.
#
# The file is not written, and the generator fails, when a record call's id
# cannot be found (a computed id, or a name without a value) unless HAND
# declares the range of that function's ids with a line
#   #: ids LOW[-HIGH] FUNCTION
# and gives an entry for each id of it; when an id of the sources lies in a
# declared range; and when two names of the sources give one id. Paths in
# the file and in messages are relative to ROOT (the source tree).
use strict;
use warnings;
no warnings 'portable';
use Getopt::Long;

my ($component, $out, $hand, @wrappers, @tables, $unresolved, $root);
GetOptions('c=s' => \$component, 'o=s' => \$out, 'x=s' => \$hand, 'w=s' => \@wrappers,
           't=s' => \@tables, 'u' => \$unresolved, 'r=s' => \$root)
    or die "usage: trace_templates.pl -c COMP -o OUT [-x HAND] [-w NAME:ARG[:OFFSET,...]]... FILE...\n";
die "trace_templates.pl: -c and -o are needed\n" unless defined $component && defined $out;

my %table_fn = map { (split /:/)[0] => 1 } @tables;
my %wrapper;
for (@wrappers) {
    my ($name, $arg, $offsets, $field) = split /:/;
    my @offsets = map { /^(\d+)-(\d+)$/ ? ($1 .. $2) : $_ } split /,/, $offsets || '0';
    push @{$wrapper{$name}}, [$arg - 1, \@offsets, $field];
}

# Comments and the insides of string and character literals become blanks,
# so that neither hides a call nor splits an argument; lines stay put.
sub blank_out {
    my ($text) = @_;
    $text =~ s{(//[^\n]*)|(/\*.*?\*/)|("(?:\\.|[^"\\\n])*")|('(?:\\.|[^'\\\n])*')}{
        my $m = $&;
        if (defined $1 || defined $2) { (my $b = $m) =~ s/[^\n]/ /g; $b }
        else { my $q = substr($m, 0, 1); $q . (' ' x (length($m) - 2)) . $q }
    }gse;
    return $text;
}

sub literal_value {
    my ($t) = @_;
    $t =~ s/^\s+|\s+$//g;
    $t =~ s/^static_cast<[^>]*>\((.*)\)$/$1/;
    $t =~ s/^\((.*)\)$/$1/;
    $t =~ s/^\s+|\s+$//g;
    return 0xffffffff if $t =~ /^-1[uU]?$/;
    return hex($1) if $t =~ /^0[xX]([0-9a-fA-F]+)[uUlL]*$/;
    return oct($1) if $t =~ /^(0[0-7]+)[uUlL]*$/;
    return $1 + 0 if $t =~ /^(\d+)[uUlL]*$/;
    return undef;
}

# Splits an argument list at its top-level commas.
sub split_args {
    my ($text) = @_;
    my @args;
    my ($depth, $cur) = (0, '');
    for my $ch (split //, $text) {
        if ($ch eq ',' && $depth == 0) { push @args, $cur; $cur = ''; next }
        $depth++ if $ch =~ /[([{]/;
        $depth-- if $ch =~ /[)\]}]/;
        $cur .= $ch;
    }
    push @args, $cur if $cur =~ /\S/;
    s/^\s+|\s+$//gs for @args;
    return @args;
}

# A short name for a value from its expression: casts and member paths go.
sub value_name {
    my ($e) = @_;
    1 while $e =~ s/\b(?:static|reinterpret|const)_cast<[^<>]*(?:<[^<>]*>[^<>]*)*>\s*\((.*)\)/$1/s;
    $e =~ s/\b(?:pv_u?int(?:8|16|32|64)_t|unsigned|int|long)\s*\{(.*)\}/$1/s;
    $e =~ s/^\((?:unsigned |const )?[\w:]+\s*\**\)\s*//;
    return "$1(" . value_name($2) . ')' if $e =~ /^(\w+)\((.+)\)$/s;
    $e =~ s/\s+/ /g;
    my @parts = split /->|\./, $e;
    my $name = $parts[-1] // $e;
    $name =~ s/^[&*]+//;
    $name = $e if $name !~ /\w/;
    $name =~ s{[^\w\[\] +\-/*]}{}g;
    $name = 'value' if $name eq '';
    return $name;
}

sub words_of {
    my ($name) = @_;
    $name =~ s/^k(?=[A-Z])//;
    $name =~ s/^(?:TRACE|TRC|Trace|trace)_?(?=[A-Za-z])//;
    $name =~ s/_/ /g;
    $name =~ s/([a-z0-9])([A-Z])/$1 \L$2/g;
    $name =~ s/\b([A-Z])(?=[a-z])/\l$1/g if $name =~ /[a-z]/;
    return lc($name) eq $name ? $name : lc $name;
}

sub hexish { return $_[0] =~ /addr|ptr|flag|mask|handle|token|code|cb\b|this/i }

sub conv {
    my ($name, $bits, $signed) = @_;
    my $ll = $bits == 64 ? 'll' : '';
    return "$name=0x%${ll}x" if hexish($name);
    return "$name=%${ll}" . ($signed ? 'd' : 'u');
}

sub escape { my ($t) = @_; $t =~ s/\\/\\\\/g; $t =~ s/"/\\"/g; return $t }

my (%consts, @calls, @sites, @last_inits, %members, %code_of, %alias, %fields, %included);
my %listed = map { $_ => 1 } @ARGV;

# Named values: #defines, const or constexpr definitions and enumerators.
sub read_consts {
    my ($code) = @_;
    while ($code =~ /^\s*#\s*define\s+(\w+)\s+([-(\w)]+)\s*$/mg) {
        my $v = literal_value($2);
        $consts{$1} = $v if defined $v;
    }
    # Constants: const or constexpr definitions and enumerators.
    while ($code =~ /\bconst(?:expr)?\b[^;=(){}]*?\b(\w+)\s*(?:\{|=)\s*(-?(?:0[xX][0-9a-fA-F]+|\d+)[uUlL]*)\s*\}?\s*[;,]/g) {
        my $v = literal_value($2);
        $consts{$1} //= $v if defined $v && $v <= 0xffffffff;
    }
    while ($code =~ /\benum\b[^{};]*\{([^{}]*)\}/g) {
        my $next = 0;
        for my $item (split /,/, $1) {
            next unless $item =~ /^\s*(\w+)\s*(?:=\s*(.*?))?\s*$/s;
            my ($name, $expr) = ($1, $2);
            if (defined $expr) {
                my $v = literal_value($expr);
                $v = $consts{$expr} if !defined $v && $expr =~ /^\w+$/;
                last unless defined $v;
                $next = $v;
            }
            $consts{$name} //= $next if $next <= 0xffffffff;
            $next++;
        }
    }
}

# Where the name of each definition stands, so that it is not taken for a
# call.
my %def_at;

for my $file (@ARGV) {
    open my $fh, '<', $file or die "trace_templates.pl: $file: $!\n";
    my $raw = do { local $/; <$fh> };
    close $fh;
    my $code = blank_out($raw);
    $code_of{$file} = $code;
    $alias{$1} = $2 while $code =~ /\busing\s+(\w+)\s*=\s*(?:\w+::)*(\w+)\s*;/g;
    read_consts($code);
    # The constants of the headers beside it that it includes but that are
    # not among the files (a component built from part of a folder).
    (my $dir = $file) =~ s{[^/]*$}{};
    while ($raw =~ /^\s*#\s*include\s+"([^"]+)"/mg) {
        my $h = "$dir$1";
        next if $listed{$h} || $included{$h}++ || !-f $h;
        open my $ih, '<', $h or next;
        read_consts(blank_out(do { local $/; <$ih> }));
        close $ih;
    }
    # Function definitions: a name, its parameter list and a body.
    my @defs;
    my %keyword = map { $_ => 1 } qw(if for while switch catch return sizeof alignof decltype
                                     static_assert defined typeid noexcept);
    while ($code =~ /\b([A-Za-z_~][\w~]*(?:::[\w~]+)*)\s*\(/g) {
        my ($name, $open) = ($1, $+[0]);
        next if $keyword{$name};
        my $close = match_close($code, $open, '(', ')');
        next unless defined $close;
        @last_inits = ();
        my $body = body_start($code, $close + 1);
        next unless defined $body;
        my $end = match_close($code, $body + 1, '{', '}') // length($code);
        $def_at{$file}{$open} = 1;
        my @decls = split_args(substr($code, $open, $close - $open));
        my @params = map { /(\w+)\s*(?:\[[^\]]*\])?\s*(?:=.*)?$/s ? $1 : '' } @decls;
        my @types = map { /(\w+)\s*[*&\s]*\w+\s*(?:\[[^\]]*\])?\s*(?:=.*)?$/s ? $1 : '' } @decls;
        (my $short = $name) =~ s/^.*:://;
        push @defs, {name => $short, full => $name, params => \@params, types => \@types,
                     from => $body, to => $end};
        # A constructor that keeps a parameter in a member: the member
        # stands for that parameter in the class's other functions.
        for my $init (@last_inits) {
            my ($index) = grep { $params[$_] eq $init->[1] } 0 .. $#params;
            $members{$file}{$init->[0]} = [$short, $index] if defined $index;
        }
        pos($code) = $open;
    }
    # The fields of plain structures, in order, for ids that a braced
    # initialiser gives.
    while ($code =~ /\bstruct\s+(\w+)\s*\{([^{}]*)\}/g) {
        my ($type, @fields) = ($1);
        for my $decl (split /;/, $2) {
            next if $decl =~ /\(/ || $decl !~ /\S/;
            my @parts = split /,/, $decl;
            push @fields, $parts[0] =~ /(\w+)\s*(?:\[[^\]]*\])?\s*$/ ? $1 : '';
            push @fields, map { /(\w+)/ ? $1 : '' } @parts[1 .. $#parts];
        }
        $fields{$type} = \@fields;
    }
    # Macros with parameters are definitions too: their body runs to the
    # end of the last continued line.
    while ($code =~ /^[ \t]*#[ \t]*define[ \t]+(\w+)\(([^)]*)\)((?:[^\n]*\\\n)*[^\n]*)/mg) {
        $def_at{$file}{$-[2]} = 1;
        my @params = map { s/^\s+|\s+$//gr } split /,/, $2;
        push @defs, {name => $1, full => $1, params => \@params, from => $-[3], to => $+[3]};
    }
    # Tables of ids, by the function that holds them.
    for my $t (@tables) {
        my ($fn, $offsets) = split /:/, $t;
        for my $d (grep { $_->{name} eq $fn } @defs) {
            my $body = substr($raw, $d->{from}, $d->{to} - $d->{from});
            while ($body =~ /\{\s*"([^"]+)"\s*,\s*(\d+)\s*\}/g) {
                my ($text, $id) = ($1, $2);
                for my $off (map { /^(\d+)-(\d+)$/ ? ($1 .. $2) : $_ } split /,/, $offsets || '0') {
                    push @calls, {id => $id, offset => $off, idexpr => $id, kind => 'id', rest => [],
                                  file => $file, line => 0, func => "$text ($fn)"};
                }
            }
        }
    }
    # Every call, with the definitions around it, innermost first; an object
    # made with arguments ("Type name(args)") is a call of its type.
    while ($code =~ /\b([A-Z]\w*)\s+\w+\s*\(/g) {
        my ($name, $open, $at) = ($1, $+[0], $-[0]);
        my $close = match_close($code, $open, '(', ')');
        next unless defined $close;
        my $argtext = substr($code, $open, $close - $open);
        push @sites, {name => $name, member => 0, args => [split_args($argtext)],
                      raw => [split_args_like(substr($raw, $open, $close - $open), $argtext)],
                      file => $file, line => 1 + (substr($code, 0, $at) =~ tr/\n//),
                      in => [around(\@defs, $at)]};
        pos($code) = $open;
    }
    # Every call, with the innermost definition around it.
    while ($code =~ /(?:(->|\.)\s*)?\b([A-Za-z_]\w*)\s*(?:<[^<>;(){}]*(?:<[^<>;(){}]*>[^<>;(){}]*)*>)?\s*\(/g) {
        my ($member, $name, $open, $at) = ($1, $2, $+[0], $-[0]);
        next if $keyword{$name};
        my $close = match_close($code, $open, '(', ')');
        next unless defined $close;
        my $argtext = substr($code, $open, $close - $open);
        # A definition's or a declaration's parameter list is no call.
        next if $def_at{$file}{$open} || declares(split_args($argtext));
        my $in = [around(\@defs, $at)];
        push @sites, {name => $name, member => defined $member, args => [split_args($argtext)],
                      raw => [split_args_like(substr($raw, $open, $close - $open), $argtext)],
                      file => $file, line => 1 + (substr($code, 0, $at) =~ tr/\n//), in => $in};
        pos($code) = $open;
    }
}

# Whether every argument reads as a parameter declaration ("const T &",
# "unsigned int n = 0", "..."): the list of a prototype, not of a call.
sub declares {
    my @args = @_;
    return 0 unless @args;
    for my $a (@args) {
        next if $a eq '...';
        return 0 if $a =~ /^(?:sizeof|return|new|delete|throw)\b/;
        return 0 unless $a =~ /^(?:(?:const|volatile|struct|enum|unsigned|signed)\s+)*[A-Za-z_][\w:]*(?:<[^()]*>)?(?:\s*[*&]+\s*|\s+)(?:const\s+)?(?:[A-Za-z_]\w*)?(?:\s*\[[^\]]*\])?(?:\s*=.*)?$/s;
        return 0 if $a =~ /^[A-Za-z_]\w*$/;
    }
    return 1;
}

# Where the body of a function whose parameter list ends before from
# begins: after qualifiers, a trailing return type or a constructor's
# initialisers; undef when no body follows.
sub body_start {
    my ($text, $from) = @_;
    my $after = substr($text, $from, 200);
    return $from + $+[0] - 1
        if $after =~ /^\s*(?:(?:const|noexcept|override|final)\s*)*(?:->\s*[\w:<>*& ]+?\s*)?\{/;
    return undef unless $after =~ /^\s*:(?!:)/;
    my $i = $from + $+[0];
    # Initialisers: name(...) or name{...}, separated by commas.
    @last_inits = ();
    while ($i < length($text)) {
        pos($text) = $i;
        return undef unless $text =~ /\G\s*([\w:<>]+)\s*([({])/gc;
        my ($member, $o) = ($1, $2);
        my $c = match_close($text, pos($text), $o, $o eq '(' ? ')' : '}');
        return undef unless defined $c;
        my $value = substr($text, pos($text), $c - pos($text));
        push @last_inits, [$member, $1] if $value =~ /^\s*(\w+)\s*$/;
        pos($text) = $c + 1;
        if ($text =~ /\G\s*,/gc) { $i = pos($text); next }
        return $+[0] - 1 if $text =~ /\G\s*\{/gc;
        return undef;
    }
    return undef;
}

# The definitions around a position, innermost first.
sub around {
    my ($defs, $at) = @_;
    return sort { ($a->{to} - $a->{from}) <=> ($b->{to} - $b->{from}) }
           grep { $_->{from} < $at && $at < $_->{to} } @$defs;
}

# The index of the character that closes the bracket opened before from.
sub match_close {
    my ($text, $from, $o, $c) = @_;
    my $depth = 1;
    for (my $i = $from; $i < length($text); $i++) {
        my $ch = substr($text, $i, 1);
        $depth++ if $ch eq $o;
        return $i if $ch eq $c && --$depth == 0;
    }
    return undef;
}

# The sinks: the trace library's record functions and a trace component's
# record methods, by name: [index of the id argument, record kind].
sub sink_of {
    my ($site) = @_;
    my $n = $site->{name};
    if (!$site->{member} && $n =~ /^tr_record_(\w+?)_1$/) {
        my $kind = $1;
        return undef if $kind =~ /^v?printf$|^string$|_v$|^vfmt_string$/;
        my $comp = $site->{raw}[0] // '';
        return undef if $comp =~ /^"(.*)"$/ && $1 ne $component;
        return [1, $kind];
    }
    return [2, lc($1)] if $site->{member} && $n =~ /^record(Id|String|FmtString|Data|U?[Ii]nt(?:32|64)|MultU?[Ii]nt(?:32|64)|Error)$/;
    return undef;
}

# Wrappers: functions that pass one of their parameters, plus an offset, on
# as the id of a record or of another wrapper. name -> [[index, offset], ...]
my %wrappers;
for my $name (keys %wrapper) {
    for my $w (@{$wrapper{$name}}) {
        $wrappers{$name}{"$w->[0]:$_:" . ($w->[2] // '')} = [$w->[0], $_, $w->[2]] for @{$w->[1]};
    }
}
sub targets_of {
    my ($site) = @_;
    my @t;
    if (my $s = sink_of($site)) { push @t, [$s->[0], 0, $s->[1]] }
    {
        my $name = $alias{$site->{name}} // $site->{name};
        push @t, map { [$_->[0], $_->[1], 'id', $_->[2]] } values %{$wrappers{$name} // {}};
    }
    return @t;
}
for (my $changed = 1; $changed;) {
    $changed = 0;
    for my $site (@sites) {
        for my $t (targets_of($site)) {
            my $expr = $site->{args}[$t->[0]] // next;
            my $field = $t->[3];
            # A braced initialiser whose id field is a parameter.
            if (defined $field && $expr =~ /^\{(.*)\}$/s) {
                $expr = (split_args($1))[$field] // next;
                $field = undef;
            }
            # A field of a structure parameter: "f.trace_id".
            my $member;
            $member = $2 if !defined $field && $expr =~ s/^(\w+)(?:\.|->)(\w+)/$1/;
            next unless $expr =~ /^(?:static_cast<[^>]*>)?\(?\s*(\w+)\s*\)?\s*(?:([-+])\s*(\d+))?$/;
            my ($param, $plus) = ($1, ($2 // '+') eq '-' ? -$3 : $3 // 0);
            my ($def, $index);
            for my $d (@{$site->{in}}) {
                my @p = @{$d->{params}};
                ($index) = grep { $p[$_] eq $param } 0 .. $#p;
                if (defined $index) { $def = $d; last }
            }
            if (defined $member) {
                next unless $def && (my $f = $fields{$def->{types}[$index] // ''});
                ($field) = grep { $f->[$_] eq $member } 0 .. $#$f;
                next unless defined $field;
            }
            if (!defined $def && @{$site->{in}} && (my $m = $members{$site->{file}}{$param})) {
                ($def, $index) = ({name => $m->[0]}, $m->[1]);
            }
            next unless defined $def;
            my $key = "$index:" . ($plus + $t->[1]) . ':' . ($field // '');
            next if exists $wrappers{$def->{name}}{$key};
            $wrappers{$def->{name}}{$key} = [$index, $plus + $t->[1], $field];
            $changed = 1;
        }
    }
}

# The records: sinks and wrappers called with an id of known value.
for my $site (@sites) {
    for my $t (targets_of($site)) {
        my $idarg = $site->{args}[$t->[0]] // next;
        if (defined $t->[3]) {
            # A local structure: the braced initialiser the function gives it.
            if ($idarg =~ /^(\w+)$/ && !passed_on($site, $idarg)) {
                my ($inner) = grep { $_->{full} !~ /^[A-Z_0-9]+$/ } @{$site->{in}};
                my $body = $inner ? substr($code_of{$site->{file}}, $inner->{from},
                                           $inner->{to} - $inner->{from}) : '';
                if ($body =~ /\b\Q$idarg\E\s*=?\s*(\{)/) {
                    my $from = $-[1] + 1;
                    my $to = match_close($body, $from, '{', '}');
                    $idarg = '{' . substr($body, $from, $to - $from) . '}' if defined $to;
                }
            }
            next unless $idarg =~ /^\{(.*)\}$/s;
            $idarg = (split_args($1))[$t->[3]] // next;
        }
        my ($id, $idname, $plus) = (literal_value($idarg), undef, 0);
        if (!defined $id && $idarg =~ /^(?:\w+::)*(\w+)(?:\s*([-+])\s*(\d+))?$/) {
            ($idname, $plus) = ($1, ($2 // '+') eq '-' ? -$3 : $3 // 0);
            $id = $idname;    # resolved once every file is read
        }
        # The function named in the text: the innermost one that is no macro.
        my ($def) = grep { $_->{full} !~ /^[A-Z_0-9]+$/ } @{$site->{in}};
        # A local variable: each value the function gives it.
        my @ids = ([$id, $idname]);
        # A choice between two ids: both are records.
        if (!defined $id && $idarg =~ /^[^?]+\?\s*(\w+)\s*:\s*(\w+)$/) {
            @ids = map { my $n = literal_value($_); defined $n ? [$n, undef] : [$_, $_] } ($1, $2);
        }
        if (defined $idname && $def && !exists $consts{$idname} && !$plus) {
            my $body = substr($code_of{$site->{file}}, $def->{from}, $def->{to} - $def->{from});
            my @values;
            while ($body =~ /\b\Q$idname\E\s*(?:=|\{)\s*((?:\w+::)*\w+)\s*\}?\s*;/g) {
                my $v = $1;
                my $n = literal_value($v);
                push @values, defined $n ? [$n, undef] : [($v =~ s/^.*:://r), ($v =~ s/^.*:://r)];
            }
            @ids = grep { !defined $_->[1] || $_->[1] ne $idname } @values if @values;
        }
        for my $alt (@ids) {
        ($id, $idname) = @$alt;
        my $func = $def ? $def->{name} : '';
        # A wrapper used outside any function, such as a macro that makes
        # one, is named by its first argument where that is a name.
        $func = $site->{args}[0] if $func eq '' && ($site->{args}[0] // '') =~ /^\w+$/ && $t->[0] != 0;
        $func .= " ($site->{name})" if $t->[2] eq 'id' && !sink_of($site);
        push @calls, {id => $id, idname => $idname, idexpr => $idarg, kind => lc $t->[2],
                      offset => $t->[1] + $plus, rest => [@{$site->{raw}}[$t->[0] + 1 .. $#{$site->{raw}}]],
                      file => $site->{file}, line => $site->{line}, func => $func,
                      param => ($idname && (exists $members{$site->{file}}{$idname} ||
                                scalar(grep { my $d = $_; grep { $_ eq $idname } @{$d->{params}} } @{$site->{in}}))) ? 1 : 0,
                      internal => passed_on($site, $idarg) || from_table($site, $def, $idname),
                      def => $def ? $def->{name} : ''};
        }
    }
}

# Whether the id of a call comes from the caller of the function around it:
# it is made from a parameter (or a member a constructor set), or that
# function is a wrapper, whose callers' ids are the records.
sub passed_on {
    my ($site, $expr) = @_;
    my ($inner) = @{$site->{in}};
    return 1 if $inner && exists $wrappers{$inner->{name}};
    return 0 unless $expr =~ /^[\s(]*(?:(?:static|reinterpret)_cast<[^>]*>\s*\(\s*)?\(?\s*([A-Za-z_]\w*)/;
    my $root = $1;
    return 1 if exists $members{$site->{file}}{$root};
    return scalar grep { my $d = $_; grep { $_ eq $root } @{$d->{params}} } @{$site->{in}};
}

# Whether a local id is given by a function named with -t, whose table
# holds the records.
sub from_table {
    my ($site, $def, $name) = @_;
    return 0 unless $def && defined $name && %table_fn;
    my $body = substr($code_of{$site->{file}}, $def->{from}, $def->{to} - $def->{from});
    return $body =~ /\b\Q$name\E\s*=\s*(\w+)\s*\(/ && $table_fn{$1} ? 1 : 0;
}

# The raw text's arguments, cut where the blanked text's commas are.
sub split_args_like {
    my ($raw, $blanked) = @_;
    my @out;
    my ($depth, $from) = (0, 0);
    for my $i (0 .. length($blanked) - 1) {
        my $ch = substr($blanked, $i, 1);
        if ($ch eq ',' && $depth == 0) { push @out, substr($raw, $from, $i - $from); $from = $i + 1; next }
        $depth++ if $ch =~ /[([{]/;
        $depth-- if $ch =~ /[)\]}]/;
    }
    push @out, substr($raw, $from) if substr($blanked, $from) =~ /\S/;
    s/^\s+|\s+$//gs for @out;
    return @out;
}

# The text of a record: what it is, then its values.
sub entry_for {
    my ($c) = @_;
    my $what = defined $c->{idname} ? words_of($c->{idname}) : ($c->{func} || 'record');
    $what =~ s/^.*:://;
    my $where = $c->{file};
    $where =~ s{.*/}{};
    my $title = "$where: $what";
    # The further records of a wrapper, such as an exit after an entry.
    $title .= sprintf(' %+d', $c->{offset}) if ($c->{offset} // 0) != 0;
    $c->{title} = $title;
    ($c->{where}, $c->{what}) = ($where, substr($title, length($where) + 2));
    my $k = $c->{kind};
    my @r = @{$c->{rest}};
    my (@convs, @blocks);
    if ($k =~ /^(u?)int(32|64)(?:_2)?$/) {
        @convs = map { conv(value_name($_), $2, $1 eq '') } @r;
    } elsif ($k =~ /^(?:mult(u?)int|values_)(32|64)$/) {
        my ($signed, $bits) = (($1 // '') eq '', $2);
        my $count = literal_value(shift(@r) // '');
        @convs = map { conv(value_name($_), $bits, $signed) } @r
            if defined $count && $count == @r;
    } elsif ($k eq 'strings' || $k eq 'string') {
        my $count = @r > 1 ? literal_value($r[0]) : undef;
        shift @r if defined $count;
        @convs = map { '%s' } @r;
    } elsif ($k eq 'fmt_string' || $k eq 'fmtstring') {
        @convs = ('%s');
    } elsif ($k eq 'error') {
        return '"' . escape($title) . ': error %1$d from %2$s (%4$s, line %3$d) %5$s %6$s"';
    } elsif ($k eq 'data') {
        my $count = @r > 2 ? literal_value(shift @r) : 1;
        if (defined $count && @r == 2 * $count) {
            for my $b (0 .. $count - 1) {
                my ($p, $len) = @r[2 * $b, 2 * $b + 1];
                push @blocks, [$b, value_name($p) . '=%s'] if $len =~ /strlen\s*\(.*\)\s*\+\s*1$/s;
            }
        }
    }
    my $text = join(' ', $title, @convs);
    return ('"' . escape($text) . '"', @blocks);
}

sub rel { my ($p) = @_; $p =~ s{^\Q$root\E/}{} if defined $root; return $p }

# The hand-kept file: its entries' ids, and the ranges it declares for
# functions whose ids the build cannot compute.
my (%hand_ids, @ranges, @faults);
if (defined $hand) {
    open my $h, '<', $hand or die "trace_templates.pl: $hand: $!\n";
    while (my $line = <$h>) {
        if ($line =~ /^#:\s*ids\s+(\d+)(?:\s*-\s*(\d+))?\s+(\w+)\s*$/) {
            push @ranges, {low => $1, high => $2 // $1, func => $3, line => $.};
        } elsif ($line =~ /^#:/) {
            push @faults, rel($hand) . ":$.: not a declaration \"#: ids LOW[-HIGH] FUNCTION\"";
        } elsif ($line =~ /^\s*(0[xX][0-9a-fA-F]+|\d+)\b/) {
            $hand_ids{literal_value($1)} = 1;
        }
    }
    close $h;
}
for my $r (@ranges) {
    my @missing = grep { !$hand_ids{$_} } $r->{low} .. $r->{high};
    push @faults, rel($hand) . ":$r->{line}: the ids of $r->{func} $r->{low}-$r->{high} have no" .
                  " entry for " . join(', ', @missing) if @missing;
}
sub range_of {
    my ($id) = @_;
    my ($r) = grep { $_->{low} <= $id && $id <= $_->{high} } @ranges;
    return $r;
}

# Resolve named ids; an id used by records of different forms gets a text
# without values. A record whose id is not found must lie in a declared
# range.
my %by_id;
my %covered;
for my $c (@calls) {
    next if !defined $c->{id} && $c->{idexpr} =~ /^"\s*"$/;  # a text: no id argument
    next if $c->{param} || $c->{internal};
    my $known = defined $c->{id};
    if ($known && defined $c->{idname}) {
        my $v = $consts{$c->{idname}};
        if (defined $v) {
            $c->{id} = $v;
        } else {
            print STDERR rel($c->{file}) . ":$c->{line}: id $c->{idexpr} has no value\n" if $unresolved;
            $known = 0;
        }
    } elsif (!$known && $unresolved) {
        print STDERR rel($c->{file}) . ":$c->{line}: id $c->{idexpr} is no literal or name\n";
    }
    if (!$known) {
        if (grep { $_->{func} eq $c->{def} } @ranges) {
            $covered{$c->{def}} = 1;
        } else {
            push @faults, rel($c->{file}) . ":$c->{line}: the id \"$c->{idexpr}\" of this record " .
                          "cannot be found; name it, or declare the range of $component ids " .
                          "that " . ($c->{def} || 'this code') . " writes in the hand-kept " .
                          "$component.tpl (\"#: ids LOW-HIGH " . ($c->{def} || 'FUNCTION') . "\")";
        }
        next;
    }
    $c->{id} += $c->{offset} // 0;
    # Strings and formatted strings of id -1 print as they are.
    next if $c->{id} == 0xffffffff && $c->{kind} =~ /^(?:strings?|fmt_?string)$/;
    if (my $r = range_of($c->{id})) {
        push @faults, rel($c->{file}) . ":$c->{line}: id $c->{id} ($c->{idexpr}) is also one of " .
                      "the ids $r->{low}-$r->{high} of $r->{func}";
    }
    push @{$by_id{$c->{id}}}, $c;
}
# One id, two names: two records that tracefmt cannot tell apart.
for my $id (sort { $a <=> $b } keys %by_id) {
    my %names;
    for my $c (grep { defined $_->{idname} } @{$by_id{$id}}) {
        my $n = $c->{idname} . (($c->{offset} // 0) ? sprintf(' %+d', $c->{offset}) : '');
        $names{$n} //= rel($c->{file}) . ":$c->{line}";
    }
    push @faults, "id $id is given by " . join(' and ', map { "$_ ($names{$_})" } sort keys %names)
        if keys %names > 1;
}
if (@faults) {
    print STDERR "trace_templates.pl: $component: $_\n" for @faults;
    exit 1;
}

my $tmp = "$out.tmp";
open my $o, '>', $tmp or die "trace_templates.pl: $tmp: $!\n";
print $o "# Trace templates of component $component, made by the build from the sources\n";
print $o "# that write its records (cmake/trace_templates.pl); do not edit.\n";
for my $id (sort { $a <=> $b } keys %by_id) {
    my @cs = @{$by_id{$id}};
    my ($text, @blocks) = entry_for($cs[0]);
    # Sites that write one id differently share a text without values.
    if (grep { (entry_for($_))[0] ne $text } @cs[1 .. $#cs]) {
        # The same record written in several files names them once.
        my %where;
        $where{$_->{what}}{$_->{where}} = 1 for @cs;
        $text = '"' . escape(join('; ', map { join(', ', sort keys %{$where{$_}}) . ": $_" }
                                        sort keys %where)) . '"';
        @blocks = ();
    }
    printf $o "0x%08x %s\n", $id, $text;
    printf $o "0x%08x:%d \"%s\"\n", $id, $_->[0], $_->[1] for @blocks;
}
if (defined $hand) {
    open my $h, '<', $hand or die "trace_templates.pl: $hand: $!\n";
    print $o "# Kept by hand (" . rel($hand) . "):\n";
    print $o $_ while <$h>;
    close $h;
}
close $o or die "trace_templates.pl: $tmp: $!\n";
rename $tmp, $out or die "trace_templates.pl: $out: $!\n";
