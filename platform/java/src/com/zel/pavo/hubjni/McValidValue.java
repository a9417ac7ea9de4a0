package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvDataType;

/** One valid value or range of an attribute. */
public class McValidValue {
    public final PvDataType low;
    public final PvDataType high;
    public final String label;
    public final int sdElementIndex;
    public final int sdElementDataType;

    public McValidValue(PvDataType low, PvDataType high, String label, int sdElementIndex,
                        int sdElementDataType) {
        this.low = low;
        this.high = high;
        this.label = label;
        this.sdElementIndex = sdElementIndex;
        this.sdElementDataType = sdElementDataType;
    }
}
