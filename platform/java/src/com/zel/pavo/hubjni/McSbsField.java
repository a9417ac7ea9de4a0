package com.zel.pavo.hubjni;

import com.zel.pavo.util.PvDataType;

/** One field of a structured byte string definition. */
public class McSbsField {
    public final String name;
    public final String displayName;
    public final String description;
    public final int dataType;
    public final PvDataType minValue;
    public final PvDataType maxValue;
    public final byte serialNumber;

    public McSbsField(String name, String displayName, String description, int dataType, PvDataType minValue, PvDataType maxValue, byte serialNumber) {
        this.name = name;
        this.displayName = displayName;
        this.description = description;
        this.dataType = dataType;
        this.minValue = minValue;
        this.maxValue = maxValue;
        this.serialNumber = serialNumber;
    }
}
