import com.zel.pavo.hubjni.McAttribute;
import com.zel.pavo.hubjni.McErrNum;
import com.zel.pavo.util.PvDataType;

/** Test natives over libhubjni's conversions (libhubjni_test). */
final class ConversionNatives {
    static {
        System.loadLibrary("hubjni_test");
    }

    /** Java to native and back. */
    static native PvDataType roundTrip(PvDataType value);

    /** Java to native: the value cell's 64 bits. */
    static native long nativeBits(PvDataType value);

    /** Native to Java of a value the library could hold: see the cases in the source. */
    static native PvDataType fromNative(int kind);

    /** A native type code given to the native-to-Java conversion (an empty cell). */
    static native PvDataType ofType(int type);

    /** The UTF-8 bytes a Java string becomes, and a Java string from library bytes. */
    static native byte[] toUtf8(String text);

    static native String fromUtf8(byte[] bytes);

    /** Attributes to native and back; names as the native side saw them. */
    static native String[] attributeNames(McAttribute[] attrs);

    /** An error part with one argument of each type; a pointer above 4 GiB. */
    static native McErrNum errorWithArgs();

    /** Sets the thread's error (id, text) and checks a client result errnum. */
    static native void failWith(int errnum, String text) throws Exception;

    /** Throws the exception of errnum without a thread record. */
    static native void failWithoutRecord(int errnum) throws Exception;

    /** Takes one more reference to an error record, and gives one back. */
    static native void holdRecord(long record);

    static native void dropRecord(long record);

    /** A hand-made response record of kind 0 to 6 as its Java object (see the source). */
    static native Object recordOf(int kind);

    private ConversionNatives() {}
}
