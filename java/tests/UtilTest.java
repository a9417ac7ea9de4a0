import com.zel.pavo.util.CuException;
import com.zel.pavo.util.UtilApi;

/** The natives of libcujni. */
public class UtilTest {
    static void match() {
        String pattern = "^[a-z]+[0-9]+$";
        Object[][] table = {
            {"abc123", pattern, false}, // a match is false
            {"abc", pattern, true},
            {"node(7)", "^[a-z]+\\([0-9]+\\)$", false},
            {"aaa", "^(a)+$", false}, // grouping needs no backslash
            {"\u00E9t\u00E9", "^\u00E9t\u00E9$", false},
        };
        for (Object[] row : table)
            Check.equal(row[2], UtilApi.JNImatch((String) row[0], (String) row[1]),
                        "match " + row[0] + " " + row[1]);
        CuException e = Check.throwsA(CuException.class, () -> UtilApi.JNImatch("a", "(a"),
                                      "pattern that does not compile");
        if (e != null) Check.that(e.getMessage() != null && !e.getMessage().isEmpty(),
                                  "the regerror text: " + e.getMessage());
        Check.throwsA(NullPointerException.class, () -> UtilApi.JNImatch(null, "a"), "null subject");
        Check.throwsA(NullPointerException.class, () -> UtilApi.JNImatch("a", null), "null pattern");
    }

    static void locale() {
        String now = UtilApi.JNIsetLocale(null);
        Check.that(now != null, "current locale");
        Check.equal(now, UtilApi.JNIsetLocale(null), "asking changes nothing");
        Check.equal("C", UtilApi.JNIsetLocale("C"), "set C");
        Check.equal(null, UtilApi.JNIsetLocale("no_SUCH.locale"), "unknown locale");
        UtilApi.JNIsetLocale(now);
    }

    static void handles() {
        int[] h = {0x4123, 11, 22, 33, 44};
        int[] other = {0x4123, 11, 22, 33, 45};
        Check.equal(true, UtilApi.JNIcuRsrcsAreSame(h, h.clone()), "same handle");
        Check.equal(false, UtilApi.JNIcuRsrcsAreSame(h, other), "last id word differs");
        Check.equal(22L * (1L << 32) + 11, UtilApi.JNIcuGetRsrcId(h), "resource id");
        Check.equal(-1L, UtilApi.JNIcuGetRsrcId(new int[] {0, -1, -1, 0, 0}), "all 64 bits");
        Check.that(java.util.Arrays.equals(new int[] {11, 22, 33, 44}, UtilApi.JNIcuGetRsrcIdExt(h)),
                   "id words");
        Check.equal(0x123, UtilApi.JNIGetRsrcClassId(h), "class id");
        int[] id = {0x01234567, 0x89ABCDEF, -1, 0};
        String text = UtilApi.JNIRsrcIdToString(id);
        Check.that(java.util.Arrays.equals(id, UtilApi.JNIRsrcIdFromString(text)),
                   "id text round trip via " + text);
        Check.throwsA(CuException.class, () -> UtilApi.JNIRsrcIdFromString("not an id"),
                      "text that is no id");
        Object[][] bad = {
            {"short handle", (Check.Body) () -> UtilApi.JNIcuGetRsrcId(new int[4])},
            {"short handle pair", (Check.Body) () -> UtilApi.JNIcuRsrcsAreSame(h, new int[1])},
            {"short id", (Check.Body) () -> UtilApi.JNIRsrcIdToString(new int[3])},
            {"short handle ext", (Check.Body) () -> UtilApi.JNIcuGetRsrcIdExt(new int[0])},
            {"short handle class", (Check.Body) () -> UtilApi.JNIGetRsrcClassId(new int[2])},
        };
        for (Object[] row : bad)
            Check.throwsA(IllegalArgumentException.class, (Check.Body) row[1], (String) row[0]);
        Check.throwsA(NullPointerException.class, () -> UtilApi.JNIcuGetRsrcId(null), "null handle");
        Check.throwsA(NullPointerException.class, () -> UtilApi.JNIRsrcIdFromString(null),
                      "null text");
    }

    public static void main(String[] args) {
        match();
        locale();
        handles();
        UtilApi.JNIcleanup();
        UtilApi.JNIFreeCPointer(0);
        Check.done("UtilTest");
    }
}
