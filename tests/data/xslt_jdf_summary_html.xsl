<?xml version="1.0" encoding="UTF-8"?>
<!-- A job sheet in HTML: no XML declaration, void elements without end tags. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:jdf="http://www.CIP4.org/JDFSchema_1_1"
    exclude-result-prefixes="jdf">
  <xsl:output method="html" encoding="UTF-8"/>
  <xsl:template match="/jdf:JDF">
    <html>
      <head><title><xsl:value-of select="@JobID"/></title></head>
      <body>
        <h1><xsl:value-of select="@DescriptiveName"/></h1>
        <table>
          <xsl:for-each select=".//jdf:JDF">
            <tr><td><xsl:value-of select="@ID"/></td><td><xsl:value-of select="@Category"/></td></tr>
          </xsl:for-each>
        </table>
        <br/>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
